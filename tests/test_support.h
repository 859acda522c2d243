// Helpers shared by the tests: scratch directories, whole-file I/O, a plain
// reference CSV formatter and running the trcvert executable.

#ifndef TRCVERT_TESTS_TEST_SUPPORT_H_
#define TRCVERT_TESTS_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
struct scratch_dir {
  std::string path;
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// `count` bytes of a fixed pseudo-random sequence.
std::string pseudo_random_bytes(size_t count, uint32_t seed);

// CSV of n_traces x n_samples bytes, formatted one sample at a time with
// snprintf; bytes past the end of `data` count as 0.
std::string reference_csv(const std::string& data, int n_traces, int n_samples);

struct run_result {
  int exit_status = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

struct run_options {
  long address_space_limit = 0;  // RLIMIT_AS in bytes, 0 for none
  bool on_terminal = false;      // stdout (and stderr) on a pseudo-terminal
};

// Runs the trcvert executable with `args` (after the command name).
run_result run_trcvert(const std::vector<std::string>& args,
                       const run_options& options = {});

// What a terminal would show after `raw`: '\r' returns to the start of the
// line and "\033[K" erases to its end.
std::string terminal_screen(const std::string& raw);

#endif  // TRCVERT_TESTS_TEST_SUPPORT_H_
