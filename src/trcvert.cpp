#include "trcvert.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

#include "csv_writer.h"
#include "progress.h"
#include "trace_reader.h"

namespace {

constexpr char kUsage[] = "Usage:\n./trcvert n_traces n_samples file_path\n";
constexpr char kOpenError[] = "Error in opening power traces file!\n";
constexpr char kReadError[] = "Error in reading power traces file!\n";
constexpr char kWriteError[] = "Error in writing power traces file!\n";
constexpr char kAllocationError[] =
    "Error in allocating memory for power traces!\n";
constexpr char kShortWarning[] =
    "Warning: power traces file is shorter than expected!\n";
constexpr char kCsvIsInput[] =
    "It is the binary trace file itself; neither file was changed.\n";
constexpr char kCsvIsLocked[] = "Another conversion is writing it.\n";

// Static, so that the input buffer is never an allocation that can fail.
char g_input_buffer[kInputBufferSize];

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void report_file(const char* message, const std::string& path) {
  std::fputs(message, stdout);
  std::printf("File path: %s\n", path.c_str());
}

// What went wrong after both files were opened; printed once both are closed.
struct run_outcome {
  bool allocation_failed = false;
  bool read_failed = false;
  bool write_failed = false;
  uint64_t bytes_read = 0;
  uint64_t bytes_expected = 0;
};

int report_allocation_failure(int32_t n_traces, int32_t n_samples) {
  std::fputs(kAllocationError, stdout);
  std::printf("Requested: %d traces of %d samples\n", n_traces, n_samples);
  return 1;
}

int report_outcome(const run_outcome& r, int32_t n_traces, int32_t n_samples,
                   const std::string& input_path,
                   const std::string& output_path) {
  if (r.allocation_failed)
    return report_allocation_failure(n_traces, n_samples);
  if (r.read_failed) {
    report_file(kReadError, input_path);
    return 1;
  }
  if (r.bytes_read < r.bytes_expected) {
    report_file(kShortWarning, input_path);
    std::printf("Read %llu of %llu bytes; missing samples are written as 0.\n",
                static_cast<unsigned long long>(r.bytes_read),
                static_cast<unsigned long long>(r.bytes_expected));
  }
  if (r.write_failed) {
    report_file(kWriteError, output_path);
    return 1;
  }
  return 0;
}

progress_line make_progress_line(uint64_t bytes) {
  progress_line p;
  if (bytes >= kProgressMinBytes && isatty(STDOUT_FILENO) == 1) p.out = stdout;
  progress_erase_on_termination(p);
  return p;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Why the CSV file was not opened.
enum class csv_refusal { none, cannot_open, is_input, locked };

struct csv_open_result {
  std::FILE* out = nullptr;
  csv_refusal refusal = csv_refusal::none;
};

csv_open_result refuse_csv(int fd, csv_refusal why) {
  close(fd);
  return {nullptr, why};
}

// Opens the CSV file for writing without emptying it first, so that a name
// which leads to the input itself (a link, a bind mount) is found before
// anything is lost; takes the lock that keeps a second run off the same
// file; then empties a regular file. A pipe or device is written as it is.
csv_open_result open_csv(const std::string& path, std::FILE* in) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, csv_refusal::cannot_open};
  struct stat csv_stat {};
  struct stat input_stat {};
  if (fstat(fd, &csv_stat) != 0 || fstat(fileno(in), &input_stat) != 0)
    return refuse_csv(fd, csv_refusal::cannot_open);
  if (csv_stat.st_dev == input_stat.st_dev &&
      csv_stat.st_ino == input_stat.st_ino)
    return refuse_csv(fd, csv_refusal::is_input);
  // Held until the CSV is closed at the end of the run. A file system
  // without locks is no reason to refuse the conversion.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refuse_csv(fd, csv_refusal::locked);
  if (S_ISREG(csv_stat.st_mode) && ftruncate(fd, 0) != 0)
    return refuse_csv(fd, csv_refusal::cannot_open);
  std::FILE* out = fdopen(fd, "w");
  if (out == nullptr) return refuse_csv(fd, csv_refusal::cannot_open);
  return {out, csv_refusal::none};
}

// Gives each of the standard descriptors that is closed a stand-in, so that
// no file opened later takes its number: a closed standard output becomes
// one that fails every write (and so ends the run with status 1), never the
// CSV file.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int stand_in = open("/dev/null", O_RDONLY);
      if (stand_in >= 0 && stand_in != fd) {
        dup2(stand_in, fd);
        close(stand_in);
      }
    }
  }
}

// Loads and writes the matrix; the matrix is kept in `matrix`, which the
// caller holds until the process ends.
run_outcome convert(std::FILE* in, std::FILE* out, int32_t n_traces,
                    int32_t n_samples, trace_matrix& matrix) {
  run_outcome r;
  r.bytes_expected = trace_matrix_bytes(n_traces, n_samples);
  progress_line progress = make_progress_line(r.bytes_expected);

  progress_begin_phase(progress, "loading", r.bytes_expected);
  matrix = load_trace_matrix(
      in, n_traces, n_samples,
      [&](uint64_t done) { progress_update(progress, done); },
      saturating_sub(obtainable_memory(), kInputBufferSize + kCsvBlockSize));
  r.allocation_failed = matrix.allocation_failed;
  r.read_failed = std::ferror(in) != 0;
  r.bytes_read = matrix.bytes_read;

  if (!r.allocation_failed && !r.read_failed) {
    progress_begin_phase(progress, "writing", r.bytes_expected);
    r.allocation_failed = !write_trace_csv(
        out, matrix, [&](uint64_t done) { progress_update(progress, done); });
  }
  progress_erase(progress);
  return r;
}

}  // namespace

int32_t parse_count(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Accumulated as a magnitude; INT32_MAX + 1 is the largest that matters.
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; is_digit(*text); ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

std::string compose_trace_path(std::string_view directory, int32_t n_traces,
                               std::string_view path_template) {
  std::string thousands = std::to_string(n_traces / 1000);
  std::string path;
  path.reserve(directory.size() + path_template.size() + thousands.size());
  for (size_t i = 0; i < path_template.size(); ++i) {
    std::string_view rest = path_template.substr(i);
    if (rest.starts_with("%s")) {
      path += directory;
      ++i;
    } else if (rest.starts_with("%d")) {
      path += thousands;
      ++i;
    } else {
      path += path_template[i];
    }
  }
  return path;
}

namespace {

// Both files opened, converted, closed and reported; returns the status.
int convert_files(int32_t n_traces, int32_t n_samples,
                  std::string_view directory) {
  const std::string input_path =
      compose_trace_path(directory, n_traces, kInputPathTemplate);
  std::FILE* in = std::fopen(input_path.c_str(), "rb");
  if (in == nullptr) {
    report_file(kOpenError, input_path);
    return 0;
  }
  const std::string output_path =
      compose_trace_path(directory, n_traces, kOutputPathTemplate);
  csv_open_result csv = open_csv(output_path, in);
  if (csv.refusal != csv_refusal::none) {
    report_file(kOpenError, output_path);
    // A plain failed open keeps status 0; a refusal that protects a file
    // says why and is a failure.
    if (csv.refusal == csv_refusal::cannot_open) return 0;
    std::fputs(
        csv.refusal == csv_refusal::is_input ? kCsvIsInput : kCsvIsLocked,
        stdout);
    return 1;
  }
  std::FILE* out = csv.out;
  std::setvbuf(in, g_input_buffer, _IOFBF, kInputBufferSize);

  // Held until the process ends and never freed: releasing millions of rows
  // one by one would only delay the exit. Static storage keeps it reachable.
  static trace_matrix matrix;
  run_outcome r = convert(in, out, n_traces, n_samples, matrix);

  std::fclose(in);
  r.write_failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0) r.write_failed = true;
  return report_outcome(r, n_traces, n_samples, input_path, output_path);
}

}  // namespace

int trcvert_main(int argc, char** argv) {
  hold_standard_descriptors();
  // A file-size limit or a vanished reader then shows as a failed write,
  // which is reported, instead of killing the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  if (argc != 4) {
    std::fputs(kUsage, stdout);
  } else {
    const int32_t n_traces = parse_count(argv[1]);
    const int32_t n_samples = parse_count(argv[2]);
    try {
      status = convert_files(n_traces, n_samples, argv[3]);
    } catch (const std::bad_alloc&) {
      status = report_allocation_failure(n_traces, n_samples);
    }
  }
  // Messages that could not be printed make the run a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) status = 1;
  return status;
}
