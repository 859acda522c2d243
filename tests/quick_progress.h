// The progress settings of the tests' runner (progress_runner.cpp), which
// runs either program as its own main does, with the progress line's
// threshold and the plain lines' interval lowered: a few kilobytes then
// show what 64 MiB and a run of five seconds show in the programs.

#ifndef TRCVERT_TESTS_QUICK_PROGRESS_H_
#define TRCVERT_TESTS_QUICK_PROGRESS_H_

#include <chrono>
#include <cstdint>

constexpr uint64_t kQuickProgressMinBytes = uint64_t{64} << 10;
constexpr std::chrono::milliseconds kQuickPlainInterval{200};

#endif  // TRCVERT_TESTS_QUICK_PROGRESS_H_
