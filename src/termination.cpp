#include "termination.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace {

// The signals whose default action ends the process; SIGKILL and SIGSTOP
// cannot be caught, and the real-time signals are added where they are
// known.
constexpr int kSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL,
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGSYS,
};

// Room for any name a directory can hold.
char g_pending_name[NAME_MAX + 1];
volatile std::sig_atomic_t g_pending_dir = -1;
volatile std::sig_atomic_t g_has_pending_file = 0;

sigset_t g_held_mask;

// The terminal line's descriptor while a line is shown; -1 otherwise.
std::atomic<int> g_shown_line_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char kEraseLine[] = "\r\033[K";

// The line told on termination; null for none.
std::atomic<const char*> g_told_line{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// Writes the registered line to standard output, unless standard output
// would make the handler wait (a terminal whose output is stopped, a full
// pipe): the process must end all the same.
void tell_registered_line() {
  const char* line = g_told_line.exchange(nullptr);
  if (line == nullptr) return;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  ssize_t ignored = write(STDOUT_FILENO, line, std::strlen(line));
  (void)ignored;
}

void end_by_signal(int signal_number) {
  if (g_has_pending_file != 0) unlinkat(g_pending_dir, g_pending_name, 0);
  g_has_pending_file = 0;
  erase_shown_line();
  tell_registered_line();
  // Every handled signal is blocked here: the default action comes back,
  // and this signal, raised again, ends the process as soon as it alone is
  // unblocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

void install(int s, const sigset_t& all) {
  struct sigaction old {};
  // Ignored (nohup), or handled by something that came before main.
  if (sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = all;
  sigaction(s, &action, nullptr);
}

}  // namespace

void clean_up_on_termination() {
  const sigset_t all = handled_signals();
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&all, s) == 1) install(s, all);
}

void hold_termination_signals() {
  const sigset_t all = handled_signals();
  pthread_sigmask(SIG_BLOCK, &all, &g_held_mask);
}

void release_termination_signals() {
  pthread_sigmask(SIG_SETMASK, &g_held_mask, nullptr);
}

void erase_on_termination(int line_fd) { g_shown_line_fd = line_fd; }

void erase_shown_line() {
  const int fd = g_shown_line_fd.exchange(-1);
  if (fd >= 0) erase_terminal_line(fd);
}

void erase_terminal_line(int fd) {
  ssize_t ignored = write(fd, kEraseLine, sizeof kEraseLine - 1);
  (void)ignored;
}

void tell_on_termination(const char* line) { g_told_line = line; }

void remove_on_termination(int dir_fd, const char* name) {
  g_has_pending_file = 0;
  if (name == nullptr || std::strlen(name) >= sizeof g_pending_name) return;
  std::strcpy(g_pending_name, name);
  g_pending_dir = dir_fd;
  g_has_pending_file = 1;
}
