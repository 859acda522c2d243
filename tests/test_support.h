// Helpers shared by the tests: scratch directories, whole-file I/O, a plain
// reference CSV formatter and running the trcvert executable.

#ifndef TRCVERT_TESTS_TEST_SUPPORT_H_
#define TRCVERT_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TRCVERT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRCVERT_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TRCVERT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TRCVERT_UNDER_TSAN 1
#endif
#endif

// A fresh directory under `parent` (by default $TMPDIR, or /tmp), removed
// with its contents.
struct scratch_dir {
  std::string path;
  explicit scratch_dir(const std::string& parent = "");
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
  int signal = 0;        // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Where the program's standard output goes.
enum class stdout_target {
  capture,      // a file, read into run_result::out
  closed,       // descriptor 1 closed
  full_device,  // /dev/full: every write fails with ENOSPC
  broken_pipe,  // a pipe whose reader has gone
  file,         // run_options::stdout_path, emptied as a shell's '>' does
};

struct run_options {
  // The program run: trcvert, or trcvert-chunks (TRCVERT_CHUNKS_BINARY).
  std::string program = TRCVERT_BINARY;
  long address_space_limit = 0;  // RLIMIT_AS in bytes, 0 for none
  long file_size_limit = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  // RLIMIT_NOFILE, 0 for none; the program then starts with descriptors
  // 0, 1 and 2 alone.
  long open_files_limit = 0;
  bool on_terminal = false;  // stdout (and stderr) on a pseudo-terminal
  // Only stderr (and stdin) on a pseudo-terminal, stdout captured; what the
  // terminal shows comes back in run_result::err.
  bool only_stderr_on_terminal = false;
  stdout_target stdout_to = stdout_target::capture;
  // Sent to the program, on a terminal, once it has drawn a progress line.
  int signal_on_progress = 0;
  // The terminal goes away once the program has drawn a progress line; the
  // program ignores SIGHUP, as under nohup.
  bool hang_up_on_progress = false;
  int terminal_columns = 0;  // the terminal's width; 0 for the default
  // The terminal's output suspended (as by Ctrl-S) before the program
  // starts, and never resumed: it takes nothing the program writes.
  bool terminal_output_stopped = false;
  // The terminal's output suspended once the program has drawn a progress
  // line (before signal_on_progress is sent).
  bool stop_output_on_progress = false;
  // A cgroup.procs file the program is moved into before it starts.
  std::string cgroup_procs;
  std::string stdout_path;  // for stdout_target::file
  // A program that runs trcvert, with its arguments, such as strace.
  std::vector<std::string> command_prefix;
  // Called with the program's pid while it runs (on a terminal, before
  // what it shows is read).
  std::function<void(int pid)> while_running;
  // Signals the program starts with ignored, as nohup leaves SIGHUP.
  std::vector<int> ignored_signals;
  // The user and group the program runs as (a test run as root drops to
  // them); -1 to keep the test's own. `groups` are its other groups.
  int user = -1;
  std::vector<gid_t> groups;
  // Its primary group, where it is not the user's own number; -1 for that.
  int group = -1;
  // The CPUs it may use: the first `cpus` of the affinity mask the test
  // has (all of them where it has fewer); 0 for the mask as inherited.
  int cpus = 0;
};

// A user and group that exist on every machine and own nothing: the user
// a root test drops to, to see what an ordinary user sees.
constexpr int kNobody = 65534;

// The address space this process has mapped (VmSize).
uint64_t mapped_bytes();

// An address-space limit no test's allocations reach: 1 TiB, or half of
// what a long can say on 32-bit systems.
constexpr long kVastAddressSpace =
    static_cast<long>((uint64_t{1} << 40) < static_cast<uint64_t>(LONG_MAX / 2)
                          ? (uint64_t{1} << 40)
                          : static_cast<uint64_t>(LONG_MAX / 2));

// Runs `body` in a forked child under an address-space limit of `limit`
// bytes beyond what the child already has mapped; returns its exit status
// (-1 if it did not exit).
int run_in_limited_child(long limit, int (*body)());

// `options` with the program run by the tests' progress runner, which
// shows progress as the program does but from kQuickProgressMinBytes on,
// and prints --progress's plain lines every kQuickPlainInterval
// (quick_progress.h). A command prefix already given runs the runner.
run_options with_quick_progress(run_options options);

// Runs the trcvert executable with `args` (after the command name).
run_result run_trcvert(const std::vector<std::string>& args,
                       const run_options& options = {});

// A child memory cgroup of the test's own, limited to `limit` bytes and
// removed again at the end; `procs` is empty, and `skip_reason` says why,
// where none can be made (not root, no memory controller, read-only, or a
// ThreadSanitizer build, whose shadow memory does not fit in a small one).
struct memory_cgroup {
  std::string dir;
  std::string procs;
  std::string skip_reason;
  explicit memory_cgroup(uint64_t limit);
  ~memory_cgroup();
  // How many processes the kernel's OOM killer ended in the cgroup.
  uint64_t oom_kills() const;
  memory_cgroup(const memory_cgroup&) = delete;
  memory_cgroup& operator=(const memory_cgroup&) = delete;
};

// A run whose CSV is kept in memory and counts against a memory cgroup of
// `limit` bytes: a scratch directory on /dev/shm and the options that start
// the program in the cgroup. `skip_reason` says why, where /dev/shm is no
// tmpfs or no cgroup can be made; empty otherwise.
struct tmpfs_in_cgroup {
  memory_cgroup cgroup;
  scratch_dir dir{"/dev/shm"};
  run_options inside;
  std::string skip_reason;
  explicit tmpfs_in_cgroup(uint64_t limit);
};

// The program's messages, as it prints them; `cause` is the system's text
// of the error, such as "No such file or directory", or empty for none.
std::string open_error(const std::string& path, const std::string& cause);
std::string read_error(const std::string& path, const std::string& cause);
std::string write_error(const std::string& path, const std::string& cause);
// The line that ends a failure's report once a CSV written in place was
// emptied for its text, and all that a signal then has printed.
std::string cut_short_notice();
std::string short_warning(const std::string& path, uint64_t got,
                          uint64_t wanted);
std::string long_warning(const std::string& path, uint64_t holds,
                         uint64_t covered);
std::string usage_text();
// The line after the usage text where `given` arguments are the wrong count.
std::string argument_count_line(size_t given, bool chunked);

// The figures of "<X> MiB; this process can obtain <Y> MiB.\n" at the start
// of `text`, either in KiB where it is under 1 MiB, as KiB; `consumed` is
// the length of that line, 0 where `text` does not start with one.
struct size_figures {
  uint64_t needed_kib = 0;
  uint64_t room_kib = 0;
};
size_figures read_size_figures(const std::string& text, int& consumed);
std::string count_error(const std::string& name, const std::string& text);

// Who refused the memory: the run's budget, which found the need above the
// room, or the system, which refused an allocation the budget had room for
// (the message then says "Cause: Cannot allocate memory").
enum class refused_by { budget, system, either };

// What a whole matrix (or a chunk of n_traces) needs, in KiB, from what the
// manual pages and the README state and from what malloc must take, never
// from the program's own budget: at least each row as glibc's malloc places
// it (its samples and an 8-byte size field, rounded up to 16 bytes, at
// least 32) and the row table's 8 bytes a row; at most the documented
// figure, n_traces x (n_samples + 40) bytes, plus 1 %, plus 15 MiB, as the
// refusal prints it (rounded up to whole MiB). All zero: any figure.
struct need_range {
  uint64_t least_kib = 0;
  uint64_t most_kib = 0;
};
need_range documented_need(int64_t n_traces, int64_t n_samples);

// Status 1 and the allocation message for the counts, whose first lines
// are fixed and whose next gives what the matrix needs in MiB (within
// `need`, or any figure where it is all zero) and what the process can
// obtain; where the
// file's length differs from the counts, a last line says both.
// trcvert-chunks names its chunk when it holds fewer than n_traces: give
// `per_chunk` as it prints it, or "?" for any chunk.
void expect_allocation_refusal(const run_result& r, const std::string& n_traces,
                               const std::string& n_samples,
                               const need_range& need = {},
                               const std::string& per_chunk = "",
                               refused_by by = refused_by::budget);

// The file names for a trace count in thousands.
std::string bin_name(const std::string& k);
std::string csv_name(const std::string& k);

// A device that fails every write with ENOSPC, as /dev/full does, for a
// CSV to lead to: a node of its own in `dir` where this process may make
// one (root), so that runs of tests side by side do not hold each other's
// lock on it; /dev/full itself otherwise.
std::string full_device_in(const scratch_dir& dir);

// A device that takes every write, as /dev/null does, in the same way: a
// run holds its CSV's lock, and every other run writing to /dev/null at
// that moment would be refused as "Another conversion is writing it".
std::string null_device_in(const scratch_dir& dir);

// The hidden file a run writes the CSV `csv_name(k)` to before renaming.
std::string hidden_csv_name(const std::string& k);

// Every hidden file in `dir` a run might have left: any name that starts
// like the CSVs' with a dot (so names of earlier releases count too).
std::vector<std::string> hidden_csv_files(const std::string& dir);

// Waits (up to ten seconds) until a run's hidden CSV (or .csv.gz) file
// appears in `dir`; false if none appeared.
bool wait_for_hidden_csv(const std::string& dir);

// Waits until a hidden CSV file appears in `dir`, then sends `signal` to
// `pid`; false, having killed it, if none appeared.
bool signal_once_writing(const std::string& dir, int pid, int signal);

// Runs `first` on a pipe that never ends and, once it writes the CSV, the
// program of `second` with "10 10 dir" and `second_args`: the second must
// be refused as locked, bounded in time. Then ends the first by SIGTERM:
// the old CSV (when `old_csv`; none otherwise) stays, no hidden file does.
// `prepare` is given the directory once its files are made.
void expect_second_run_refused(
    const run_options& first, const run_options& second,
    const std::vector<std::string>& second_args, bool old_csv,
    const std::function<void(const std::string& dir)>& prepare = {});

// Waits up to `seconds` for `pid` to end, without reaping it; kills it
// otherwise. False when it had to be killed.
bool ends_within(int pid, int seconds);

// Runs a system tool with `args` (the first its path), its output and
// errors thrown away; its exit status, or -1 when it did not exit.
int run_quietly(const std::vector<std::string>& args);

// Makes `path` an empty (sparse) file of `size` bytes; 0, or -1.
int truncate_to(const std::string& path, off_t size);

// True when /dev/shm is a tmpfs, where a CSV's pages are its only copy and
// count against memory.
bool shm_is_tmpfs();

// The path of the system tool `name` in the usual bin and sbin
// directories; empty when it is not installed.
std::string system_tool(const std::string& name);

// True when runs can be traced with /usr/bin/strace: it is installed and
// this is no build under LeakSanitizer, which does not run under ptrace.
bool strace_usable();

// A command prefix that runs the program under strace, following its
// threads, with the fault `inject` ("fsync:error=EIO") injected.
std::vector<std::string> strace_injecting(const std::string& inject);
std::string strace_skip_reason();

// A command prefix that runs the program under strace, following its
// threads, and logs the calls `calls` names (strace's "trace=" list) to
// `log`.
std::vector<std::string> strace_logging(const std::string& log,
                                        const std::string& calls);

// The system calls of one run, one a line, as strace writes them.
std::vector<std::string> traced_calls(const std::string& log);

// The descriptor a traced call returned ("... = 5"), -1 for none.
int returned_fd(const std::string& call);

// A file system of `megabytes` in an image file, made by mkfs.ext4 with
// `mkfs_options` and loop-mounted with `mount_options` (none where empty);
// unmounted and removed again at the end. `mount_point` is empty, and
// `skip_reason` says why, where it cannot be had (not root, no loop
// devices, no mkfs.ext4).
struct loop_file_system {
  scratch_dir place;
  std::string mount_point;
  std::string skip_reason;
  loop_file_system(int megabytes, const std::vector<std::string>& mkfs_options,
                   const std::string& mount_options = "");
  ~loop_file_system();
  loop_file_system(const loop_file_system&) = delete;
  loop_file_system& operator=(const loop_file_system&) = delete;
};

// True when this process has `capability` (CAP_SYS_RESOURCE and the
// like) in its effective set.
bool has_effective_capability(int capability);

// How a run ended and what it printed, for a failed assertion to show.
std::string described(const run_result& r);

// Exit status and standard output as given, nothing on standard error.
void expect_run(const run_result& r, int status, const std::string& out);

// The CPUs in this process's affinity mask.
int cpus_in_mask();

// A program the contract tests run, each case once per program: trcvert,
// and trcvert-chunks on one CPU and on four, whose work overlaps on
// several threads. `name` ends the test's name.
struct contract_program {
  const char* name;
  const char* path;
  int cpus;  // 0: as inherited
  bool chunked;
};
extern const contract_program kContractPrograms[3];
void PrintTo(const contract_program& p, std::ostream* os);
std::string contract_program_name(
    const testing::TestParamInfo<contract_program>& info);

// The contract cases' fixture: run() runs the case's program on its CPUs.
// The 4-CPU case runs trcvert-chunks as it runs a large file, overlapping
// its work on any size (TRCVERT_OVERLAPPING_CHUNKS_BINARY); on all the
// CPUs of the mask where it has 2 or 3 (still the overlapped,
// multi-threaded path), and it is skipped where the mask has 1.
class contract_test : public testing::TestWithParam<contract_program> {
 protected:
  void SetUp() override;
  const contract_program& program() const { return GetParam(); }
  bool chunked() const { return GetParam().chunked; }
  // `options` with the case's program and CPUs.
  run_options with_program(run_options options = {}) const;
  run_result run(const std::vector<std::string>& args,
                 const run_options& options = {}) const;
  // The program's usage text.
  std::string usage() const;
  // The phases its progress line names: loading and writing for trcvert,
  // converting for trcvert-chunks.
  const std::vector<const char*>& phases() const;
  // A count error followed by the program's usage text.
  std::string count_error_text(const std::string& name,
                               const std::string& text) const;
  // expect_allocation_refusal() as the program words it: trcvert-chunks
  // may name its chunk, and its need is its chunks', not `needed_mib`.
  void expect_refusal(const run_result& r, const std::string& n_traces,
                      const std::string& n_samples, const need_range& need = {},
                      refused_by by = refused_by::budget) const;
};

// What a terminal would show after `raw`: '\r' returns to the start of the
// line and "\033[K" erases to its end.
std::string terminal_screen(const std::string& raw);

#endif  // TRCVERT_TESTS_TEST_SUPPORT_H_
