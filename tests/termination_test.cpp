// The signal mask a worker thread takes so that the cleanup runs on the
// main thread, and the handlers' own: a second signal that comes while the
// first one's cleanup runs must wait for it, however close behind it comes
// (two signals sent a few microseconds apart, as timeout sends them to a
// run and then to its group, rarely land in that window, so the runs of
// the program cannot show it).

#include "termination.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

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

// The signals checked: those a run is ended by most often, and some of
// the rest.
const std::vector<int> kHandled = {SIGINT,  SIGTERM, SIGHUP,   SIGQUIT, SIGUSR1,
                                   SIGALRM, SIGXCPU, SIGRTMIN, SIGRTMAX};

// In a child, which the handlers would otherwise stay in: the number of
// handled signals whose handler lets another handled signal in, or keeps
// itself for one delivery only (the default action would then end the
// process before the hidden file is removed).
int handlers_open_to_a_second_signal() {
  // As a run started without nohup finds them.
  for (int sig : kHandled) signal(sig, SIG_DFL);
  clean_up_on_termination();
  int open = 0;
  for (int sig : kHandled) {
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    if (action.sa_handler == SIG_DFL || (action.sa_flags & SA_RESETHAND) != 0)
      ++open;
    for (int other : kHandled)
      if (sigismember(&action.sa_mask, other) != 1) ++open;
  }
  return open;
}

TEST(Termination, EveryHandlerHoldsEveryHandledSignalOffUntilItIsDone) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(handlers_open_to_a_second_signal() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
