#include "test_support.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

scratch_dir::scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp ? tmp : "/tmp") + "/trcvert-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string pseudo_random_bytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string reference_csv(const std::string& data, int n_traces,
                          int n_samples) {
  std::string csv;
  char text[8];
  for (int i = 0; i < n_traces; ++i) {
    for (int j = 0; j < n_samples; ++j) {
      size_t at = static_cast<size_t>(i) * static_cast<size_t>(n_samples) +
                  static_cast<size_t>(j);
      unsigned v = at < data.size() ? static_cast<unsigned char>(data[at]) : 0;
      std::snprintf(text, sizeof text, j == n_samples - 1 ? "%u\n" : "%u,", v);
      csv += text;
    }
  }
  return csv;
}

namespace {

std::string drain(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file, or EIO once a pty's other side has closed
    }
  }
  return all;
}

[[noreturn]] void exec_trcvert(const std::vector<std::string>& args,
                               const run_options& options) {
  if (options.address_space_limit > 0) {
    rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                 static_cast<rlim_t>(options.address_space_limit)};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TRCVERT_BINARY));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(TRCVERT_BINARY, argv.data());
  _exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

run_result run_with_pipes(const std::vector<std::string>& args,
                          const run_options& options) {
  // stdout and stderr go to files: no pipe can fill up and stall the child.
  scratch_dir capture;
  std::string out_path = capture.file("stdout");
  std::string err_path = capture.file("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    exec_trcvert(args, options);
  }
  run_result r;
  r.exit_status = wait_status(pid);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

run_result run_on_terminal(const std::vector<std::string>& args,
                           const run_options& options) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    setsid();
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    exec_trcvert(args, options);
  }
  close(slave);
  run_result r;
  r.out = drain(master);  // both streams share the terminal
  close(master);
  r.exit_status = wait_status(pid);
  return r;
}

}  // namespace

run_result run_trcvert(const std::vector<std::string>& args,
                       const run_options& options) {
  std::fflush(nullptr);
  return options.on_terminal ? run_on_terminal(args, options)
                             : run_with_pipes(args, options);
}

std::string terminal_screen(const std::string& raw) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    std::string& line = lines.back();
    if (raw.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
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
