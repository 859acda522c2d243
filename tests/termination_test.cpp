// A signal that lands on any thread ends the run and removes the file, and
// the handlers hold a second signal off: a second signal that comes while the
// first one's cleanup runs must wait for it, however close behind it comes
// (two signals sent a few microseconds apart, as timeout sends them to a
// run and then to its group, rarely land in that window, so the runs of
// the program cannot show it).

#include "termination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// A signal aimed at one thread that is not the main one (tgkill, as a
// debugger or a supervisor may send it) ends the process as one aimed at
// the process does, the registered file removed first, for each of the
// signals a run is ended by most often. In a child, which it ends.
int end_by_signal_on_a_worker(int sig, const char* dir) {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM})
    signal(s, SIG_DFL);
  clean_up_on_termination();
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
  const int fd = openat(dir_fd, "hidden", O_CREAT | O_WRONLY, 0600);
  if (dir_fd < 0 || fd < 0) return 2;
  remove_on_termination(dir_fd, "hidden");
  std::atomic<pid_t> worker{0};
  std::thread t([&worker] {
    worker = static_cast<pid_t>(syscall(SYS_gettid));
    for (;;) pause();
  });
  while (worker == 0) std::this_thread::yield();
  syscall(SYS_tgkill, getpid(), worker.load(), sig);
  t.join();  // never returns: the signal ends the process
  return 3;
}

TEST(Termination, ASignalAimedAtAWorkerThreadEndsTheRunAndRemovesTheFile) {
#ifdef TRCVERT_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not deliver a signal aimed at a "
                  "thread blocked in pause()";
#endif
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    char dir[] = "/tmp/trcvert-termination-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(end_by_signal_on_a_worker(sig, dir));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    const std::string hidden = std::string(dir) + "/hidden";
    EXPECT_NE(access(hidden.c_str(), F_OK), 0);
    unlink(hidden.c_str());
    rmdir(dir);
  }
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
