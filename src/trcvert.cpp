#include "trcvert.h"

#include <unistd.h>

#include <cstdio>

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

// The input is read through a large buffer: few system calls for short rows.
constexpr size_t kInputBufferSize = size_t{1} << 20;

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

int report_outcome(const run_outcome& r, int32_t n_traces, int32_t n_samples,
                   const std::string& input_path,
                   const std::string& output_path) {
  if (r.allocation_failed) {
    std::fputs(kAllocationError, stdout);
    std::printf("Requested: %d traces of %d samples\n", n_traces, n_samples);
    return 1;
  }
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
  return p;
}

// Loads and writes the matrix; the matrix is kept in `matrix`, which the
// caller holds until the process ends.
run_outcome convert(std::FILE* in, std::FILE* out, int32_t n_traces,
                    int32_t n_samples, trace_matrix& matrix) {
  run_outcome r;
  r.bytes_expected = trace_matrix_bytes(n_traces, n_samples);
  progress_line progress = make_progress_line(r.bytes_expected);

  progress_begin_phase(progress, "loading", r.bytes_expected);
  matrix = load_trace_matrix(in, n_traces, n_samples, [&](uint64_t done) {
    progress_update(progress, done);
  });
  r.allocation_failed = matrix.allocation_failed;
  r.read_failed = std::ferror(in) != 0;
  r.bytes_read = matrix.bytes_read;

  if (!r.allocation_failed && !r.read_failed) {
    progress_begin_phase(progress, "writing", r.bytes_expected);
    write_trace_csv(out, matrix,
                    [&](uint64_t done) { progress_update(progress, done); });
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

int trcvert_main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const int32_t n_traces = parse_count(argv[1]);
  const int32_t n_samples = parse_count(argv[2]);
  const std::string_view directory = argv[3];

  const std::string input_path =
      compose_trace_path(directory, n_traces, kInputPathTemplate);
  std::FILE* in = std::fopen(input_path.c_str(), "rb");
  if (in == nullptr) {
    report_file(kOpenError, input_path);
    return 0;
  }
  const std::string output_path =
      compose_trace_path(directory, n_traces, kOutputPathTemplate);
  std::FILE* out = std::fopen(output_path.c_str(), "w");
  if (out == nullptr) {
    report_file(kOpenError, output_path);
    return 0;
  }
  std::setvbuf(in, nullptr, _IOFBF, kInputBufferSize);

  // Held until the process ends and never freed: releasing millions of rows
  // one by one would only delay the exit. Static storage keeps it reachable.
  static trace_matrix matrix;
  run_outcome r = convert(in, out, n_traces, n_samples, matrix);

  std::fclose(in);
  r.write_failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0) r.write_failed = true;
  return report_outcome(r, n_traces, n_samples, input_path, output_path);
}
