/*
 * Runs the converter programs as child processes, captures what they print and how they end, and
 * supplies the surroundings and expected texts the checks need. A run enters at run_trcvert and
 * goes either to the runner that captures into files or to the one that reads a pseudo-terminal.
 * Both build the argument vector before the fork, let the child apply its limits and exec, and
 * collect it under a deadline into a run_result. The expect_ functions compare that result with
 * messages built here. Scratch directories, cgroups and mounts belong to objects whose destructors
 * undo them; a cgroup or mount that cannot be made leaves a skip_reason instead of throwing.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "csv_writer.h"
#include "trace_reader.h"
#include "trcvert.h"

// The parent given wins over TMPDIR, and TMPDIR over /tmp.
scratch_dir::scratch_dir(const std::string& parent) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (!parent.empty()  ? parent
                         : tmp != nullptr ? std::string(tmp)
                                          : std::string("/tmp")) +
                        "/trcvert-test-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so path may be taken from it only after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

scratch_dir::~scratch_dir() {
  // With an error_code, remove_all reports failure instead of throwing, and an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Reads until the stream ends and never asks for the file's size, so it also gives the whole text
// of a procfs file whose size is 0.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this inserts nothing and sets the fail bit of s, but s.str() is still the
  // empty string that is wanted.
  s << f.rdbuf();
  return s.str();
}

// lstat looks at the name itself: a symbolic link counts as existing even where its target does
// not.
bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The same count and seed give the same bytes on each call, and a shorter count gives a prefix of
// a longer one, so a test can make its input again instead of keeping it.
std::string pseudo_random_bytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  // The shifts and xors below would never leave a state of 0; adding 1 makes seed 0 start from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The CSV that a conversion has to produce, built the slow and plain way. Samples past the end of
// data count as 0 and bytes past the counts are ignored: the bytes 5, 6, 7 as 2 traces of 2
// samples give "5,6\n7,0\n".
std::string reference_csv(const std::string& data, int n_traces,
                          int n_samples) {
  std::string csv;
  // The longest piece is three digits, a separator and the closing zero, 5 bytes in all.
  char text[8];
  for (int i = 0; i < n_traces; ++i) {
    for (int j = 0; j < n_samples; ++j) {
      size_t at = static_cast<size_t>(i) * static_cast<size_t>(n_samples) +
                  static_cast<size_t>(j);
      // Without the cast to unsigned char, a byte of 0x80 or more could turn negative where char
      // is signed and print as a huge number instead of 128 to 255.
      unsigned v = at < data.size() ? static_cast<unsigned char>(data[at]) : 0;
      std::snprintf(text, sizeof text, j == n_samples - 1 ? "%u\n" : "%u,", v);
      csv += text;
    }
  }
  return csv;
}

namespace {

// How long one run of a child may take: past this the test kills it and
// fails, instead of hanging until CTest's timeout.
constexpr auto kChildDeadline = std::chrono::seconds(60);

using deadline_clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as a wait without end; a deadline already
// past gives 0, a poll that returns at once.
int milliseconds_until(deadline_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - deadline_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads `fd` to its end, until `deadline`, or until `on_text`, which sees
// everything read so far, returns false.
template <typename F>
std::string drain(int fd, deadline_clock::time_point deadline, F on_text) {
  std::string all;
  char buf[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    int n_ready = poll(&ready, 1, milliseconds_until(deadline));
    // The timeout is worked out again on each round, so interruptions do not push the deadline
    // back.
    if (n_ready < 0 && errno == EINTR) continue;
    if (n_ready <= 0) break;  // past the deadline: the caller kills the child
    // poll also returns for a hang-up with no data, so read is called whatever the event was and
    // its result tells data from the end.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
      if (!on_text(all)) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file, or EIO once a pty's other side has closed
    }
  }
  return all;
}

// A value of 0 or less keeps the inherited limit. Soft and hard limit are set together, so a
// program without privilege cannot raise it again.
void set_limit(int resource, long value) {
  if (value <= 0) return;
  rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  setrlimit(resource, &limit);
}

// The user and group the options name, with no others than theirs.
void become_user(const run_options& options) {
  // A negative user keeps the test's own identity. Without a group the user's number serves as the
  // group too: user 1000 alone becomes 1000:1000.
  if (options.user < 0) return;
  const gid_t group =
      static_cast<gid_t>(options.group >= 0 ? options.group : options.user);
  // The user is changed last, since setgroups and setgid need the privilege that setuid gives up.
  // A failure ends the child, so that the program does not run under the wrong identity.
  if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
      setgid(group) != 0 || setuid(static_cast<uid_t>(options.user)) != 0)
    _exit(126);
}

// The first `cpus` CPUs of the affinity mask, or all of them where there
// are fewer.
void restrict_cpus(int cpus) {
  // With CPUs 2, 3 and 5 in the inherited mask and cpus 2, the child keeps 2 and 3. Choosing from
  // the inherited mask matters because a container may not allow CPU 0.
  if (cpus <= 0) return;
  cpu_set_t inherited;
  CPU_ZERO(&inherited);
  if (sched_getaffinity(0, sizeof inherited, &inherited) != 0) _exit(126);
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (!CPU_ISSET(cpu, &inherited)) continue;
    CPU_SET(cpu, &kept);
    ++taken;
  }
  if (sched_setaffinity(0, sizeof kept, &kept) != 0) _exit(126);
}

// The program's argument vector, made before the fork: a forked child of a
// process with other threads must not allocate (one of them may hold the
// allocator's lock, which the child would wait for forever).
std::vector<char*> argv_for(const std::vector<std::string>& args,
                            const run_options& options) {
  // The pointers borrow from args and options, which therefore must stay alive and unchanged until
  // the child has called execve.
  std::vector<char*> argv;
  for (const auto& a : options.command_prefix)
    argv.push_back(const_cast<char*>(a.c_str()));
  // The program comes after the prefix, so with a prefix argv[0] is the wrapper, such as strace,
  // and the program is one of its arguments.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Decimal digits of `n` at `text` (room for 21), without allocating.
const char* decimal(long n, char* text) {
  // Digits are written from the right: 407 puts '7', '0' and '4' before the end and returns text +
  // 17. The caller must use the returned pointer, not text, and n must not be negative.
  char* end = text + 20;
  *end = '\0';
  char* p = end;
  // Testing after the first digit makes 0 come out as "0" and not as an empty string.
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  return p;
}

// In the forked child: the limits, the cgroup and the user, then the
// program. Allocates nothing.
[[noreturn]] void exec_trcvert(char* const* argv, const run_options& options,
                               char* const* envp = environ) {
  // The order matters from here on: whatever may need the test's own privilege comes before
  // become_user, and the exec is last.
  restrict_cpus(options.cpus);
  // Signals that dump core (SIGQUIT and others) leave no core files.
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // An ignored signal stays ignored across execve, while a handler would be reset to the default.
  for (int s : options.ignored_signals) signal(s, SIG_IGN);
  set_limit(RLIMIT_AS, options.address_space_limit);
  set_limit(RLIMIT_FSIZE, options.file_size_limit);
  if (options.open_files_limit > 0) {
    // The program starts with the standard descriptors alone, as from a
    // shell, so that the limit counts from them.
    close_range(3, ~0U, 0);
    set_limit(RLIMIT_NOFILE, options.open_files_limit);
  }
  if (!options.cgroup_procs.empty()) {
    // The child joins the cgroup itself before the exec, so the program's memory is charged to it
    // from the start. This also has to come before become_user, as the new user may not be allowed
    // to write here.
    int procs = open(options.cgroup_procs.c_str(), O_WRONLY);
    char digits[21];
    const char* pid = decimal(getpid(), digits);
    const size_t size = std::strlen(pid);
    if (procs < 0 || write(procs, pid, size) != static_cast<ssize_t>(size))
      _exit(126);
    close(procs);
  }
  become_user(options);
  execve(argv[0], argv, envp);
  // Reached only where execve failed. _exit leaves out the exit handlers and stdio buffers copied
  // from the test process, which would otherwise run or print a second time.
  _exit(127);
}

// Waits for the child until `deadline`; past it, kills it and fails the test.
void wait_for(pid_t pid, run_result& r, deadline_clock::time_point deadline) {
  // Asks every millisecond instead of blocking, so that the deadline can be checked between two
  // looks.
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (deadline_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be collected: this removes the zombie and puts SIGKILL into
      // status, so the result shows a signal and not a normal end.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "the child was still running after "
                    << kChildDeadline.count() << " s and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One of the two fields tells how the child ended: after a normal exit signal is 0, and after a
  // death by signal exit_status is -1.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// In the child: standard output as the options say, or to `capture_path`.
void redirect_stdout(const run_options& options,
                     const std::string& capture_path, int pipe_write_end) {
  // Every target but closed ends as descriptor 1 through dup2. Capture is the one case that
  // creates capture_path, so a caller must not expect that file for the others.
  switch (options.stdout_to) {
    case stdout_target::capture:
      dup2(open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
           STDOUT_FILENO);
      break;
    case stdout_target::closed:
      close(STDOUT_FILENO);
      break;
    case stdout_target::full_device:
      dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
      break;
    case stdout_target::broken_pipe:
      dup2(pipe_write_end, STDOUT_FILENO);
      break;
    case stdout_target::file:
      dup2(
          open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          STDOUT_FILENO);
      break;
  }
}

// The parent holds no pipe to the child, so while_running may block or start further runs without
// starving it. Output is read back only after the child has been collected.
run_result run_with_pipes(const std::vector<std::string>& args,
                          const run_options& options) {
  // stdout and stderr go to files: no pipe can fill up and stall the child.
  scratch_dir capture;
  std::string out_path = capture.file("stdout");
  std::string err_path = capture.file("stderr");
  int broken[2];
  if (pipe(broken) != 0) throw std::runtime_error("pipe failed");
  close(broken[0]);  // the reader is gone before the program starts
  std::vector<char*> argv = argv_for(args, options);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    redirect_stdout(options, out_path, broken[1]);  // last: it may close 1
    close(broken[1]);
    exec_trcvert(argv.data(), options);
  }
  close(broken[1]);
  // The child has not been waited for yet, so pid cannot have passed to another process, and the
  // callback may signal it. The deadline starts after the callback returns, so the time it takes
  // does not count.
  if (options.while_running) options.while_running(pid);
  run_result r;
  wait_for(pid, r, deadline_clock::now() + kChildDeadline);
  // No capture file exists where the options sent standard output elsewhere; r.out then stays
  // empty.
  if (file_exists(out_path)) r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// The environment of a program on a terminal: this process's, with TERM
// naming a terminal that draws in place whatever the test itself runs
// under. Made before the fork, as the argument vector is.
std::vector<char*> terminal_environment(std::vector<std::string>& kept) {
  kept = {"TERM=xterm"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) kept.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken once kept has its final size: growing the vector moves its strings, and
  // short strings hold their characters inside the object. The caller owns kept and must hold it
  // until the exec.
  for (auto& e : kept) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

// The child gets the slave side of a pseudo-terminal and the parent reads the master side until
// the child is done, so the terminal's buffer does not fill up and stall the program.
run_result run_on_terminal(const std::vector<std::string>& args,
                           const run_options& options) {
  scratch_dir capture;
  std::string out_path = capture.file("stdout");
  int master = -1;
  int slave = -1;
  winsize size{};
  // The width is fixed, 80 columns unless the options say otherwise, so what the program draws
  // does not depend on the window the tests run in.
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(
      options.terminal_columns > 0 ? options.terminal_columns : 80);
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
    throw std::runtime_error("openpty failed");
  std::vector<char*> argv = argv_for(args, options);
  std::vector<std::string> environment;
  std::vector<char*> envp = terminal_environment(environment);
  // As Ctrl-S: the terminal takes nothing the program writes.
  if (options.terminal_output_stopped) tcflow(slave, TCOOFF);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    // A new session cuts the child off from the test's own controlling terminal, so a Ctrl-C typed
    // there does not reach it.
    setsid();
    dup2(slave, STDIN_FILENO);
    if (options.only_stderr_on_terminal)
      redirect_stdout(options, out_path, -1);
    else
      dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (options.hang_up_on_progress) signal(SIGHUP, SIG_IGN);
    exec_trcvert(argv.data(), options, envp.data());
  }
  // Kept to suspend the output with, once the program has drawn.
  if (!options.stop_output_on_progress) close(slave);
  if (options.while_running) options.while_running(pid);
  const auto deadline = deadline_clock::now() + kChildDeadline;
  bool signalled = false;
  // The master reports its end once no slave side is open, so the parent must give up its own
  // copy: before this call, or inside the callback when the output is to be stopped first. The
  // callback sees the whole text so far after each read, so it has to remember what it has already
  // done.
  std::string screen = drain(master, deadline, [&](const std::string& text) {
    // A carriage return counts as the sign of drawing. The terminal's usual newline translation
    // puts one before a '\n' too, so an ordinary finished line also counts.
    bool drawn = text.find('\r') != std::string::npos;
    if (options.stop_output_on_progress && drawn && slave >= 0) {
      // Suspending the output needs an open slave side, which is why the parent kept one. Setting
      // slave to -1 with the close makes this happen once and keeps the close after the drain from
      // hitting a reused descriptor.
      tcflow(slave, TCOOFF);
      close(std::exchange(slave, -1));
    }
    if (options.signal_on_progress != 0 && !signalled && drawn) {
      // Later reads still contain the '\r', so without the flag the program would get the signal
      // again with each of them.
      kill(pid, options.signal_on_progress);
      signalled = true;
    }
    // Returning false ends the drain while the program is still running, and closing the master
    // right after is the hang-up the program then meets.
    return !(options.hang_up_on_progress && drawn);
  });
  close(master);
  if (slave >= 0 && options.stop_output_on_progress) close(slave);
  run_result r;
  // The same deadline as for the drain: reading and waiting share the 60 seconds.
  wait_for(pid, r, deadline);
  if (options.only_stderr_on_terminal) {
    r.out = read_file(out_path);
    // With standard error alone on the terminal, the screen is the error text and standard output
    // comes from the capture file.
    r.err = screen;
  } else {
    r.out = screen;  // both streams share the terminal
  }
  return r;
}

// The cgroup.procs of the test's own memory cgroup's directory, under v2
// or the v1 memory controller; empty when there is none.
std::string own_memory_cgroup(bool& v2) {
  // Each line reads "id:controllers:path". "5:cpu,memory:/a" gives /sys/fs/cgroup/memory/a and v2
  // false; "0::/b" gives /sys/fs/cgroup/b and v2 true.
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string v2_path;
  while (std::getline(self, line)) {
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    // A line without any colon ends here as well: first + 1 wraps to 0 and the second search finds
    // nothing either.
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // The added commas make the match cover a whole controller name, also at either end of the
    // list.
    if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      v2 = false;
      return "/sys/fs/cgroup/memory" + path;
    }
    // Kept but not returned yet: where both versions are mounted, a later line may still name the
    // v1 memory controller, and that one wins.
    if (line.compare(0, 3, "0::") == 0) v2_path = "/sys/fs/cgroup" + path;
  }
  v2 = true;
  return v2_path;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // The kernel refuses a bad value for a control file at the write itself. Without the flush that
  // write would wait for the destructor, after the result had been taken.
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t kib = 0;
  // stoull skips the blanks before the number and stops at the unit: "VmSize: 5120 kB" gives 5120,
  // so the function returns 5242880. Without such a line the result is 0.
  while (std::getline(status, line))
    if (line.compare(0, 7, "VmSize:") == 0) kib = std::stoull(line.substr(7));
  return kib * 1024;
}

// Runs body in a fork of the test process and returns what body returned, cut to the low 8 bits by
// the exit status, or -1 where a signal ended the child.
int run_in_limited_child(long limit, int (*body)()) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The limit counts from what the process has mapped already: with 200 MiB mapped and a limit
    // of 50 MiB, the child may grow to 250 MiB. A bare 50 MiB would fail its first new mapping.
    set_limit(RLIMIT_AS, static_cast<long>(mapped_bytes()) + limit);
    _exit(body());
  }
  run_result r;
  wait_for(pid, r, deadline_clock::now() + kChildDeadline);
  return r.exit_status;
}

namespace {

// A copy of the program that every user may run, made once per program in
// a directory of its own under /tmp and removed as the tests end: the build
// tree may lie below a directory that only its owner may enter (a clone in
// a mktemp directory), where a second user could not run it.
struct copied_programs {
  std::string dir;
  std::map<std::string, std::string> copies;
  // Runs as the static in runnable_by_anyone is destroyed. The children forked here leave by exec
  // or _exit, so they do not delete the copies the parent still uses.
  ~copied_programs() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Where a step fails, the program's own path is returned and nothing is stored, so the run is
// still tried with the original.
std::string runnable_by_anyone(const std::string& program) {
  static copied_programs c;
  if (auto found = c.copies.find(program); found != c.copies.end())
    return found->second;
  if (c.dir.empty()) {
    char made[] = "/tmp/trcvert-programs-XXXXXX";
    if (mkdtemp(made) == nullptr) return program;
    c.dir = made;
    // mkdtemp makes the directory for its owner alone; other users need the search permission to
    // reach a copy in it.
    if (chmod(made, 0755) != 0) return program;
  }
  // Copies are found by full path but named by file name alone. A second program with the same
  // file name finds the name taken, copy_file reports an error, and its own path is returned.
  const std::string copy =
      c.dir + "/" + std::filesystem::path(program).filename().string();
  std::error_code error;
  std::filesystem::copy_file(program, copy, error);
  if (error || chmod(copy.c_str(), 0755) != 0) return program;
  return c.copies[program] = copy;
}

}  // namespace

run_options with_quick_progress(run_options options) {
  // Added at the end of the prefix, so this runner stands next to the program and inside any
  // wrapper, such as strace, that was set before.
  options.command_prefix.push_back(TRCVERT_PROGRESS_RUNNER);
  return options;
}

run_result run_trcvert(const std::vector<std::string>& args,
                       const run_options& options) {
  // Text still buffered at a fork exists in both processes and could be printed twice.
  std::fflush(nullptr);
  run_options run = options;
  // The copy is made only for a run as another user; other runs use the program where it was
  // built.
  if (run.user >= 0) run.program = runnable_by_anyone(run.program);
  return run.on_terminal || run.only_stderr_on_terminal
             ? run_on_terminal(args, run)
             : run_with_pipes(args, run);
}

// The cgroup member has to be made before this body, which hands its procs path to inside: runs
// given those options join the cgroup. If /dev/shm is no tmpfs, that reason replaces one from the
// cgroup.
tmpfs_in_cgroup::tmpfs_in_cgroup(uint64_t limit) : cgroup(limit) {
  inside.cgroup_procs = cgroup.procs;
  if (cgroup.procs.empty()) skip_reason = cgroup.skip_reason;
  if (!shm_is_tmpfs()) skip_reason = "/dev/shm is no tmpfs here";
}

// procs is set last, once the limit is in force, so an empty procs means the cgroup cannot be used
// and skip_reason says why.
memory_cgroup::memory_cgroup(uint64_t limit) {
#ifdef TRCVERT_UNDER_TSAN
  skip_reason =
      "ThreadSanitizer's shadow memory does not fit in a small cgroup";
  return;
#endif
  if (geteuid() != 0) {
    skip_reason = "making a memory cgroup needs root";
    return;
  }
  bool v2 = false;
  std::string parent = own_memory_cgroup(v2);
  if (parent.empty()) {
    skip_reason = "this process is in no memory cgroup";
    return;
  }
  static int made = 0;
  // The process id keeps test programs running at the same time apart, and the counter keeps apart
  // the cgroups of one process.
  dir = parent + "/trcvert-test-" + std::to_string(getpid()) + "-" +
        std::to_string(++made);
  if (mkdir(dir.c_str(), 0755) != 0) {
    skip_reason =
        "cannot make a cgroup under " + parent + ": " + std::strerror(errno);
    // Nothing was made, so dir is emptied to give the destructor nothing to remove. If setting the
    // limit fails instead, dir stays set, because the directory then exists and has to go.
    dir.clear();
    return;
  }
  const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
  if (!write_text(dir + limit_file, std::to_string(limit))) {
    skip_reason = "cannot set " + dir + limit_file +
                  (v2 ? " (memory controller not enabled for children)" : "");
    return;
  }
  procs = dir + "/cgroup.procs";
}

uint64_t memory_cgroup::oom_kills() const {
  // "oom_kill N" in memory.events (v2) or memory.oom_control (v1).
  for (const char* file : {"/memory.events", "/memory.oom_control"}) {
    // The file of the other cgroup version does not open, and its loop ends at once, so the
    // version need not be known here.
    std::ifstream counts(dir + file);
    std::string key;
    uint64_t count = 0;
    // Whole keys are compared, so "oom_kill_disable 0" is passed over on the way to "oom_kill 1",
    // which returns 1.
    while (counts >> key >> count)
      if (key == "oom_kill") return count;
  }
  return 0;
}

memory_cgroup::~memory_cgroup() {
  // A plain rmdir is enough, as the kernel's control files go with the directory. It fails while a
  // process is still inside, so runs must be collected before this object ends.
  if (!dir.empty()) rmdir(dir.c_str());
}

int cpus_in_mask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  return CPU_COUNT(&mask);
}

// The name becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores. A cpus value of 0 leaves the inherited affinity mask alone.
const contract_program kContractPrograms[3] = {
    {"trcvert", TRCVERT_BINARY, 0, false},
    {"trcvert_chunks_1cpu", TRCVERT_CHUNKS_BINARY, 1, true},
    {"trcvert_chunks_4cpu", TRCVERT_OVERLAPPING_CHUNKS_BINARY, 4, true},
};

// GoogleTest finds this by the argument's type and prints the name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const contract_program& p, std::ostream* os) { *os << p.name; }

std::string contract_program_name(
    const testing::TestParamInfo<contract_program>& info) {
  return info.param.name;
}

// restrict_cpus does not fail where there are fewer CPUs than asked for, so without this skip the
// tests would pass on one CPU with nothing overlapping.
void contract_test::SetUp() {
  if (program().cpus > 1 && cpus_in_mask() < 2)
    GTEST_SKIP() << "the affinity mask has 1 CPU: trcvert-chunks cannot "
                    "overlap its work on several";
}

run_options contract_test::with_program(run_options options) const {
  // The program under test replaces the path and CPU count in the options passed; the other
  // settings stay as the caller chose them.
  options.program = program().path;
  options.cpus = program().cpus;
  return options;
}

run_result contract_test::run(const std::vector<std::string>& args,
                              const run_options& options) const {
  return run_trcvert(args, with_program(options));
}

std::string contract_test::usage() const {
  return chunked() ? "Usage:\n./trcvert-chunks n_traces n_samples file_path "
                     "[traces_per_chunk]\n"
                   : usage_text();
}

const std::vector<const char*>& contract_test::phases() const {
  static const std::vector<const char*> whole = {"loading", "writing"};
  static const std::vector<const char*> in_chunks = {"converting"};
  return chunked() ? in_chunks : whole;
}

std::string contract_test::count_error_text(const std::string& name,
                                            const std::string& text) const {
  const std::string message = count_error(name, text);
  // Relies on count_error ending with usage_text(): that tail is cut off by length and the usage
  // of the program under test put in its place. Text added after the usage in count_error would
  // break this.
  return message.substr(0, message.size() - usage_text().size()) + usage();
}

// The bounds in need are checked for the whole-file program alone. For a chunked one the message
// may or may not name a chunk size; "?" tells the check to read the size from the message itself.
void contract_test::expect_refusal(const run_result& r,
                                   const std::string& n_traces,
                                   const std::string& n_samples,
                                   const need_range& need,
                                   refused_by by) const {
  if (!chunked()) {
    expect_allocation_refusal(r, n_traces, n_samples, need, "", by);
    return;
  }
  const bool names_chunk =
      r.out.find("\nRequested: chunks of ") != std::string::npos;
  expect_allocation_refusal(r, n_traces, n_samples, {}, names_chunk ? "?" : "",
                            by);
}

// Replays raw output as a terminal would show it, for '\r', '\n' and erase to end of line. "ab\rc"
// leaves "cb", since a return does not erase, while "ab\r\033[Kc" leaves "c".
std::string terminal_screen(const std::string& raw) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    std::string& line = lines.back();
    if (raw.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      // The loop's own step passes the third byte of the sequence.
      i += 2;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      // column never exceeds the line's length, because erasing cuts the line at column and a
      // newline starts both at 0. A character therefore either replaces one or extends the line by
      // one.
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  std::string screen;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) screen += '\n';
    screen += lines[k];
  }
  return screen;
}

namespace {

std::string file_message(const std::string& head, const std::string& path,
                         const std::string& cause) {
  // An empty cause leaves the line out altogether, for errors reported without one.
  return head + "\nFile path: " + path + "\n" +
         (cause.empty() ? "" : "Cause: " + cause + "\n");
}

}  // namespace

std::string open_error(const std::string& path, const std::string& cause) {
  return file_message("Error in opening power traces file!", path, cause);
}

std::string read_error(const std::string& path, const std::string& cause) {
  return file_message("Error in reading power traces file!", path, cause);
}

std::string write_error(const std::string& path, const std::string& cause) {
  return file_message("Error in writing power traces file!", path, cause);
}

std::string cut_short_notice() {
  return "The CSV was being rewritten in place and is incomplete now; "
         "convert again.\n";
}

std::string short_warning(const std::string& path, uint64_t got,
                          uint64_t wanted) {
  return "Warning: power traces file is shorter than expected!\nFile path: " +
         path + "\nRead " + std::to_string(got) + " of " +
         std::to_string(wanted) + " bytes; missing samples are written as 0.\n";
}

std::string long_warning(const std::string& path, uint64_t holds,
                         uint64_t covered) {
  return "Warning: power traces file is longer than expected!\nFile path: " +
         path + "\nIt holds " + std::to_string(holds) + " bytes; the counts " +
         "cover " + std::to_string(covered) + "; the rest was not converted.\n";
}

std::string usage_text() {
  return "Usage:\n./trcvert n_traces n_samples file_path\n";
}

std::string argument_count_line(size_t given, bool chunked) {
  return "Error in the arguments: " + std::to_string(given) +
         (given == 1 ? " was" : " were") + " given, " +
         (chunked ? "3 or 4" : "3") +
         " are wanted; a file_path with spaces needs quotes.\n";
}

// Turns both figures into KiB: "3 MiB; this process can obtain 512 KiB.\n" gives 3072 and 512. The
// figures mean something only where consumed is above 0.
size_figures read_size_figures(const std::string& text, int& consumed) {
  size_figures f;
  unsigned long long needed = 0;
  unsigned long long room = 0;
  char needed_unit[4] = {};
  char room_unit[4] = {};
  consumed = 0;
  // %n is not counted in the result, so 4 alone does not prove that the text after the second unit
  // matched; consumed then stays 0, which callers must test. Each unit buffer holds the 3
  // characters allowed and the closing zero.
  if (std::sscanf(text.c_str(),
                  "%llu %3[KiMB]; this process can obtain %llu %3[KiMB].\n%n",
                  &needed, needed_unit, &room, room_unit, &consumed) != 4)
    consumed = 0;
  const auto kib = [](unsigned long long amount, const std::string& unit) {
    return unit.starts_with("KiB") ? amount : amount << 10;
  };
  f.needed_kib = kib(needed, needed_unit);
  f.room_kib = kib(room, room_unit);
  return f;
}

std::string count_error(const std::string& name, const std::string& text) {
  return "Error in the arguments: " + name +
         " must be a whole number from 0 to 2147483647, not \"" + text +
         "\".\n" + usage_text();
}

// Checks the message from front to back, each step cutting off what it has matched. per_chunk is
// empty where no chunk may be named, a number that must appear, or "?" for whichever number the
// message gives. A failed ASSERT leaves this function but not the calling test.
void expect_allocation_refusal(const run_result& r, const std::string& n_traces,
                               const std::string& n_samples,
                               const need_range& need,
                               const std::string& per_chunk, refused_by by) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  std::string chunk = per_chunk;
  if (chunk == "?") {
    const std::string before = "Requested: chunks of ";
    const size_t at = r.out.find(before);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Takes the text up to the next blank: "Requested: chunks of 100 of" gives "100", which then
    // goes into the expected head.
    chunk =
        r.out.substr(at + before.size(),
                     r.out.find(' ', at + before.size()) - at - before.size());
  }
  const std::string head =
      "Error in allocating memory for power traces!\nRequested: " +
      (chunk.empty() ? "" : "chunks of " + chunk + " of ") + n_traces +
      " traces of " + n_samples + " samples\nIt needs ";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  int consumed = 0;
  std::string last = r.out.substr(head.size());
  // Figures in MiB, or in KiB under 1 MiB; compared here in KiB.
  const size_figures figures = read_size_figures(last, consumed);
  ASSERT_GT(consumed, 0) << r.out;
  const unsigned long long needed = figures.needed_kib;
  const unsigned long long room = figures.room_kib;
  std::string rest = last.substr(static_cast<size_t>(consumed));
  const std::string cause = "Cause: Cannot allocate memory\n";
  // The cause line decides which refusal it was, and the figures below are then held to the rule
  // for that kind.
  if (by == refused_by::either)
    by = rest.starts_with(cause) ? refused_by::system : refused_by::budget;
  if (by == refused_by::system) {
    // The run's own need, which fit; the system said no.
    ASSERT_EQ(rest.substr(0, cause.size()), cause) << r.out;
    rest = rest.substr(cause.size());
    EXPECT_LE(needed, room) << r.out;
  } else {
    // Without a cause line the refusal must follow from the figures: the need has to exceed the
    // room.
    EXPECT_GT(needed, room) << r.out;
  }
  // Where the file's length differs from the counts, the last line says so.
  if (!rest.empty()) {
    unsigned long long holds = 0;
    unsigned long long asked = 0;
    ASSERT_EQ(std::sscanf(rest.c_str(),
                          "The file holds %llu bytes; the counts ask for "
                          "%llu.\n%n",
                          &holds, &asked, &consumed),
              2)
        << r.out;
    // The length line must be the last thing in the message; anything after it fails here.
    EXPECT_EQ(static_cast<size_t>(consumed), rest.size()) << r.out;
    // Two counts of at most 2147483647 have a product below 2^62, so the multiplication cannot
    // overflow.
    EXPECT_EQ(asked, std::stoull(n_traces) * std::stoull(n_samples)) << r.out;
    EXPECT_NE(holds, asked) << r.out;
  }
  // An upper bound of 0 means the caller gave no range, and the need is not checked further.
  if (need.most_kib != 0) {
    EXPECT_GE(needed, need.least_kib) << r.out;
    EXPECT_LE(needed, need.most_kib) << r.out;
  }
}

// The range in KiB that a reported need may fall in. For 1000 traces of 100 samples, row_chunk is
// 112, so least is 120000 bytes, or 117 KiB; most is 140000 + 1400 + 15 MiB, which rounds up to 16
// MiB, or 16384 KiB.
need_range documented_need(int64_t n_traces, int64_t n_samples) {
  const auto traces = static_cast<uint64_t>(n_traces);
  const auto samples = static_cast<uint64_t>(n_samples);
  const uint64_t row_chunk =
      std::max<uint64_t>(32, (samples + 8 + 15) / 16 * 16);
  const uint64_t least = traces * (row_chunk + 8);
  const uint64_t rows = traces * (samples + 40);
  const uint64_t most = rows + rows / 100 + (15 << 20);
  // The lower bound is rounded down and the upper one up to a whole MiB, so that rounding in the
  // printed figure does not put it outside the range.
  return {least >> 10, (most + (1 << 20) - 1) >> 20 << 10};
}

std::string bin_name(const std::string& k) {
  return "sensor_traces_hw_" + k + "k.bin";
}

std::string csv_name(const std::string& k) {
  return "sensor_traces_hw_" + k + "k.csv";
}

// For "0" this is ".sensor_traces_hw_0k.csv.trcvert". hidden_csv_files looks for the start of this
// name and wait_for_hidden_csv for its end, so the three must change together.
std::string hidden_csv_name(const std::string& k) {
  return "." + csv_name(k) + ".trcvert";
}

namespace {

// A node in `dir` for the memory device `minor` (major 1), or `shared`.
std::string memory_device_in(const scratch_dir& dir, const std::string& name,
                             unsigned minor, const std::string& shared) {
  const std::string node = dir.file(name);
  // Making a device node needs privilege; without it the system's own device is used. A node made
  // here goes away with the scratch directory.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return node;
  return shared;
}

}  // namespace

std::string full_device_in(const scratch_dir& dir) {
  return memory_device_in(dir, "full-device", 7, "/dev/full");
}

std::string null_device_in(const scratch_dir& dir) {
  return memory_device_in(dir, "null-device", 3, "/dev/null");
}

std::vector<std::string> hidden_csv_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".sensor_traces_hw_")) names.push_back(name);
  }
  return names;
}

// Looks up to 1000 times, 10 ms apart, so it gives up after about 10 seconds.
bool wait_for_hidden_csv(const std::string& dir) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& name : hidden_csv_files(dir))
      if (name.ends_with(".csv.trcvert") || name.ends_with(".csv.gz.trcvert"))
        return true;
    usleep(10000);
  }
  return false;
}

bool signal_once_writing(const std::string& dir, int pid, int signal) {
  bool writing = wait_for_hidden_csv(dir);
  // If no hidden file ever appeared, the run is killed so that the caller's wait ends soon, and
  // false tells the test that the moment it wanted was not reached.
  kill(pid, writing ? signal : SIGKILL);
  return writing;
}

bool ends_within(int pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be collected, so wait_for can still read its status.
    // waitid also returns 0 when nothing has ended; si_pid then stays 0, which is why info is
    // cleared and compared.
    if (waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  return false;
}

// Starts a second conversion to the same CSV while the first is held in the middle, expects the
// second to be refused, then ends the first by SIGTERM and checks that the old CSV, or its
// absence, is unchanged and no hidden file is left.
void expect_second_run_refused(
    const run_options& first, const run_options& second,
    const std::vector<std::string>& second_args, bool old_csv,
    const std::function<void(const std::string& dir)>& prepare) {
  scratch_dir dir;
  const std::string old_text = "old\n";
  if (old_csv) write_file(dir.file(csv_name("0")), old_text);
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  // Opening a pipe for both directions does not wait for a partner. With a writer open and nothing
  // sent, the first run's reads block and do not meet the end, so it stays in its conversion until
  // it is signalled.
  int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  if (prepare) prepare(dir.path);
  run_options running = first;
  // Replaces a while_running the caller may have set in first, as the one below does for second.
  running.while_running = [&](int pid) {
    EXPECT_TRUE(wait_for_hidden_csv(dir.path));
    run_options bounded = second;
    bounded.while_running = [](int second_pid) {
      // A second run that waits for the first instead of refusing would hang the test; it is
      // killed after 10 seconds.
      EXPECT_TRUE(ends_within(second_pid, 10));
    };
    std::vector<std::string> args = {"10", "10", dir.path};
    args.insert(args.end(), second_args.begin(), second_args.end());
    expect_run(run_trcvert(args, bounded), 1,
               open_error(dir.file(csv_name("0")), "") +
                   "Another conversion is writing it.\n");
    // Sent after the second run has ended, so the first was still alive all through the refusal.
    kill(pid, SIGTERM);
  };
  run_result r = run_trcvert({"10", "10", dir.path}, running);
  close(feed);
  EXPECT_EQ(r.signal, SIGTERM);
  if (old_csv) {
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), old_text);
  } else {
    EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
  }
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// execv does not search PATH, so args must start with a full path. Returns the exit status, 127
// where the exec failed, or -1 for a death by signal or a failed wait.
int run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int truncate_to(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  // Growing an empty file this way allocates no data, so on most file systems a large image takes
  // up room only as it is written.
  const int result = ftruncate(fd, size);
  close(fd);
  return result;
}

bool shm_is_tmpfs() {
  struct statfs fs {};
  return statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// The sbin directories are looked through by name because an ordinary user's PATH often lacks
// them. An empty result means the tool was not found.
std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// mount_point is set last, so on every early return it is empty, skip_reason says why, and the
// destructor unmounts nothing.
loop_file_system::loop_file_system(int megabytes,
                                   const std::vector<std::string>& mkfs_options,
                                   const std::string& mount_options) {
  if (geteuid() != 0) {
    skip_reason = "mounting a file system needs root";
    return;
  }
  const std::string mkfs = system_tool("mkfs.ext4");
  const std::string mount = system_tool("mount");
  if (mkfs.empty() || mount.empty()) {
    skip_reason = "mkfs.ext4 or mount is not installed";
    return;
  }
  const std::string image = place.file("image");
  const std::string point = place.file("mounted");
  // The cast comes before the shift, so sizes of 2048 MiB and more do not overflow an int.
  if (truncate_to(image, static_cast<off_t>(megabytes) << 20) != 0 ||
      mkdir(point.c_str(), 0755) != 0) {
    skip_reason = "cannot make the image file in " + place.path;
    return;
  }
  std::vector<std::string> make = {mkfs};
  make.insert(make.end(), mkfs_options.begin(), mkfs_options.end());
  make.push_back(image);
  if (run_quietly(make) != 0) {
    skip_reason = "mkfs.ext4 failed on " + image;
    return;
  }
  const std::string options =
      "loop" + (mount_options.empty() ? "" : "," + mount_options);
  if (run_quietly({mount, "-o", options, image, point}) != 0) {
    skip_reason = "cannot loop-mount a file system here (-o " + options + ")";
    return;
  }
  mount_point = point;
}

loop_file_system::~loop_file_system() {
  if (mount_point.empty()) return;
  // A lazy unmount where the plain one finds it busy: the image is removed
  // next, and nothing may be left mounted from it.
  if (run_quietly({system_tool("umount"), mount_point}) != 0)
    run_quietly({system_tool("umount"), "-l", mount_point});
}

bool has_effective_capability(int capability) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The mask is hexadecimal with one bit per capability: for 0000000000000400 and capability 10,
  // the shift leaves 1 and the result is true.
  while (std::getline(status, line))
    if (line.compare(0, 7, "CapEff:") == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1;
  return false;
}

bool strace_usable() { return strace_skip_reason().empty(); }

// Meant as a command_prefix: the program and its arguments follow these words. strace's own log
// goes to /dev/null because it would otherwise land on standard error, which expect_run wants
// empty.
std::vector<std::string> strace_injecting(const std::string& inject) {
  return {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
          "inject=" + inject};
}

std::vector<std::string> strace_logging(const std::string& log,
                                        const std::string& calls) {
  return {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=" + calls};
}

std::vector<std::string> traced_calls(const std::string& log) {
  std::vector<std::string> calls;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

// The last " = " is taken because an argument may contain one: openat(AT_FDCWD, "a = b", O_RDONLY)
// = 5 gives 5. A failed call shows -1, the same answer as a line without a result.
int returned_fd(const std::string& call) {
  size_t at = call.rfind(" = ");
  return at == std::string::npos ? -1 : std::atoi(call.c_str() + at + 3);
}

std::string strace_skip_reason() {
#ifdef TRCVERT_UNDER_ASAN
  return "LeakSanitizer does not run under strace";
#else
  if (access("/usr/bin/strace", X_OK) != 0) return "strace is not installed";
  return "";
#endif
}

std::string described(const run_result& r) {
  return "exit status " + std::to_string(r.exit_status) + ", signal " +
         std::to_string(r.signal) + ", output \"" + r.out + "\", errors \"" +
         r.err + "\"";
}

// None of the four checks stops the others, so one failed run shows every difference at once.
void expect_run(const run_result& r, int status, const std::string& out) {
  EXPECT_EQ(r.exit_status, status);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}
