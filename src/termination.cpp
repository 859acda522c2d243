#include "termination.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "progress.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Room for any path the system can open.
char g_pending_file[4097];
volatile std::sig_atomic_t g_has_pending_file = 0;

void end_by_signal(int signal_number) {
  if (g_has_pending_file != 0) unlink(g_pending_file);
  progress_erase_from_signal_handler();
  // The handler was reset to the default action on entry; the signal is
  // blocked until the handler returns, and then ends the process.
  raise(signal_number);
}

void set_mask(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigprocmask(how, &set, nullptr);
}

}  // namespace

void clean_up_on_termination() {
  for (int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(s, &action, nullptr);
  }
}

void hold_termination_signals() { set_mask(SIG_BLOCK); }

void release_termination_signals() { set_mask(SIG_UNBLOCK); }

void remove_on_termination(const char* path) {
  g_has_pending_file = 0;
  if (path == nullptr || std::strlen(path) >= sizeof g_pending_file) return;
  std::strcpy(g_pending_file, path);
  g_has_pending_file = 1;
}
