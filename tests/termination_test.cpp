// The signal mask a worker thread takes so that the cleanup runs on the
// main thread.

#include "termination.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <thread>

namespace {

TEST(Termination, AWorkerThreadBlocksEveryHandledSignal) {
  sigset_t worker{};
  std::thread t([&worker] {
    block_termination_signals_in_this_thread();
    pthread_sigmask(SIG_BLOCK, nullptr, &worker);
  });
  t.join();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU,
                  SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&worker, sig), 1);
  }
  // The calling thread alone: this one is unchanged.
  sigset_t own{};
  pthread_sigmask(SIG_BLOCK, nullptr, &own);
  EXPECT_EQ(sigismember(&own, SIGTERM), 0);
}

}  // namespace
