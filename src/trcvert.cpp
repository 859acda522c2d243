#include "trcvert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "chunked_conversion.h"
#include "csv_file.h"
#include "csv_writer.h"
#include "input_file.h"
#include "obtainable_memory.h"
#include "progress.h"
#include "run_budget.h"
#include "termination.h"
#include "trace_reader.h"
#include "usable_processors.h"
#include "write_back.h"

namespace {

// What the help of both programs ends with, before the manual's name: the
// options and what each exit status promises.
constexpr char kExitStatusHelp[] =
    "Options:\n"
    "  --strict    a .bin shorter or longer than the counts is an error\n"
    "              (status 1, no CSV made); before or after the counts\n"
    "  -h, --help  print this text; --version: the version (each alone)\n"
    "Exit status:\n"
    "  0  the CSV is exact; nothing was printed\n"
    "  1  an error: no CSV was made, the previous one is unchanged\n"
    "  2  a warning: the CSV was written, but the .bin's length does not\n"
    "     match the counts (under --strict, an error instead)\n";

// What sets the two programs apart: their names, trcvert-chunks' fourth
// argument and the way each converts once both files are open.
struct program {
  const char* name;
  const char* usage;
  const char* help;  // after the usage text
  bool chunked;
};

constexpr program kWholeMatrix = {
    "trcvert", "Usage:\n./trcvert n_traces n_samples file_path\n",
    "  n_traces   how many traces the file holds (0 to 2147483647)\n"
    "  n_samples  how many samples (bytes) each trace holds (same range)\n"
    "  file_path  the directory that holds the .bin file\n"
    "Reads file_path/sensor_traces_hw_<K>k.bin (n_traces x n_samples\n"
    "bytes, no header) and writes file_path/sensor_traces_hw_<K>k.csv,\n"
    "one line per trace; <K> is n_traces / 1000 rounded down (999: _0k).\n"
    "It holds the whole file in memory; trcvert-chunks does not.\n",
    false};

constexpr program kInChunks = {
    "trcvert-chunks",
    "Usage:\n./trcvert-chunks n_traces n_samples file_path "
    "[traces_per_chunk]\n",
    "  n_traces          how many traces the file holds (0 to 2147483647)\n"
    "  n_samples         how many samples (bytes) each trace holds\n"
    "  file_path         the directory that holds the .bin file\n"
    "  traces_per_chunk  traces converted at a time (default: those of\n"
    "                    about a million samples, fewer if memory is short)\n"
    "Reads file_path/sensor_traces_hw_<K>k.bin (n_traces x n_samples\n"
    "bytes, no header) and writes file_path/sensor_traces_hw_<K>k.csv as\n"
    "trcvert does, byte for byte; <K> is n_traces / 1000 rounded down\n"
    "(999: _0k). A chunk at a time, on the processors it may use.\n",
    true};
constexpr char kArgumentError[] = "Error in the arguments: ";
constexpr char kCountRange[] = " must be a whole number from ";
constexpr char kOpenError[] = "Error in opening power traces file!\n";
constexpr char kReadError[] = "Error in reading power traces file!\n";
constexpr char kWriteError[] = "Error in writing power traces file!\n";
constexpr char kAllocationError[] =
    "Error in allocating memory for power traces!\n";
constexpr char kShortWarning[] =
    "Warning: power traces file is shorter than expected!\n";
constexpr char kLongWarning[] =
    "Warning: power traces file is longer than expected!\n";
constexpr char kCsvIsInput[] =
    "It is the binary trace file itself; neither file was changed.\n";
constexpr char kCsvIsLocked[] = "Another conversion is writing it.\n";
constexpr char kInputChanged[] =
    "It changed while it was read; convert it again once it is complete.\n";

constexpr int kStatusError = 1;
constexpr int kStatusWarning = 2;

// Static, so that the input buffer is never an allocation that can fail.
char g_input_buffer[kInputBufferSize];

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The message, the file's name, and what the system said went wrong
// (nothing when it said nothing).
void report_file(const char* message, const std::string& path, int error) {
  std::fputs(message, stdout);
  std::printf("File path: %s\n", path.c_str());
  if (error > 0) std::printf("Cause: %s\n", std::strerror(error));
}

// What a conversion is given besides its streams.
struct conversion {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  int32_t traces_per_chunk = 0;  // trcvert-chunks; 0 for its default
  bool chunked = false;
  uint64_t room = 0;  // what the process can obtain
  run_shape shape;    // what the run holds, once the CSV is open
  int threads = 1;    // trcvert-chunks' processors, once the CSV is open
};

// What went wrong after both files were opened, and the file's length.
struct run_outcome {
  bool allocation_failed = false;
  uint64_t memory_needed = 0;  // bytes, when allocation failed
  uint64_t disk_needed = 0;    // bytes, when the CSV cannot fit on its disk
  uint64_t disk_free = 0;
  int read_error = 0;   // errno, -1 when the system gave none
  int write_error = 0;  // errno, -1 when the system gave none
  uint64_t bytes_read = 0;
  uint64_t bytes_expected = 0;
  int64_t input_size = -1;     // a regular file's size, -1 for a pipe or device
  bool input_changed = false;  // written, grown or cut while it was read
};

bool failed(const run_outcome& r) {
  return r.allocation_failed || r.disk_needed != 0 || r.read_error != 0 ||
         r.write_error != 0 || r.input_changed;
}

void report_allocation_failure(const conversion& c, uint64_t needed) {
  const refusal_figures f = refusal_in_mib(needed, c.room);
  std::fputs(kAllocationError, stdout);
  if (c.chunked && c.shape.traces_held < c.n_traces)
    std::printf("Requested: chunks of %d of %d traces of %d samples\n",
                c.shape.traces_held, c.n_traces, c.n_samples);
  else
    std::printf("Requested: %d traces of %d samples\n", c.n_traces,
                c.n_samples);
  std::printf("It needs %llu MiB; this process can obtain %llu MiB.\n",
              static_cast<unsigned long long>(f.needed_mib),
              static_cast<unsigned long long>(f.room_mib));
}

void report_disk_refusal(const run_outcome& r, const std::string& csv_path) {
  const refusal_figures f = refusal_in_mib(r.disk_needed, r.disk_free);
  report_file(kWriteError, csv_path, 0);
  std::printf(
      "It needs at least %llu MiB on its file system; %llu MiB are "
      "free.\n",
      static_cast<unsigned long long>(f.needed_mib),
      static_cast<unsigned long long>(f.room_mib));
}

// Warnings about the file's length; true when one was printed.
bool report_length(const run_outcome& r, const std::string& input_path) {
  if (r.bytes_read < r.bytes_expected) {
    report_file(kShortWarning, input_path, 0);
    std::printf("Read %llu of %llu bytes; missing samples are written as 0.\n",
                static_cast<unsigned long long>(r.bytes_read),
                static_cast<unsigned long long>(r.bytes_expected));
    return true;
  }
  if (r.input_size >= 0 &&
      static_cast<uint64_t>(r.input_size) > r.bytes_expected) {
    report_file(kLongWarning, input_path, 0);
    std::printf(
        "It holds %llu bytes; the counts cover %llu; the rest was not "
        "converted.\n",
        static_cast<unsigned long long>(r.input_size),
        static_cast<unsigned long long>(r.bytes_expected));
    return true;
  }
  return false;
}

// The run's outcome as messages, in one order for both programs: what kept
// the run from reading, a read error, the file's length, a write error.
// Returns the status.
int report_outcome(const run_outcome& r, const conversion& c,
                   const std::string& input_path,
                   const std::string& output_path) {
  if (r.allocation_failed) {
    report_allocation_failure(c, r.memory_needed);
    return kStatusError;
  }
  if (r.disk_needed != 0) {
    report_disk_refusal(r, output_path);
    return kStatusError;
  }
  if (r.read_error != 0 || r.input_changed) {
    report_file(kReadError, input_path, r.read_error);
    if (r.input_changed) std::fputs(kInputChanged, stdout);
    return kStatusError;
  }
  bool warned = report_length(r, input_path);
  if (r.write_error != 0) {
    report_file(kWriteError, output_path, r.write_error);
    return kStatusError;
  }
  return warned ? kStatusWarning : 0;
}

// The errno of a failed stream; -1 when the system gave none.
int stream_error() { return errno != 0 ? errno : -1; }

csv_storage storage_of(const csv_file& csv) {
  if (csv.hidden_name.empty())
    return csv.in_place_regular ? csv_storage::on_disk : csv_storage::in_place;
  return csv_file_in_memory(csv) ? csv_storage::in_memory
                                 : csv_storage::on_disk;
}

// What the run holds: the whole matrix, or a chunk of it (two, and the
// blocks of text in flight, where trcvert-chunks overlaps its work on
// `threads` processors).
run_shape shape_of(const conversion& c, csv_storage csv, int threads = 1) {
  if (!c.chunked) return whole_matrix_shape(c.n_traces, c.n_samples, csv);
  const int32_t per_chunk =
      c.traces_per_chunk > 0
          ? c.traces_per_chunk
          : default_traces_per_chunk(c.n_traces, c.n_samples, csv, c.room);
  run_shape s = chunked_shape(c.n_traces, c.n_samples, per_chunk, csv);
  const chunk_holdings held =
      chunk_holdings_for(c.n_traces, c.n_samples, s.traces_held, threads);
  s.row_sets = held.row_sets;
  s.csv_blocks = held.csv_blocks;
  return s;
}

// The processors trcvert-chunks uses: those it may, where the run's budget
// has room for its work overlapped on them, a CSV kept in memory with its
// longest text; else one, so that the overlap never makes a run refused
// that one chunk at a time converts.
int threads_for(const conversion& c, csv_storage csv) {
  const int usable = c.chunked ? usable_processors() : 1;
  if (usable < 2) return 1;
  const run_shape s = shape_of(c, csv, usable);
  const bool fits = csv == csv_storage::in_memory
                        ? csv_text_room(s, c.room) >= most_csv_text(s)
                        : check_memory(s, c.room).fits;
  return fits ? usable : 1;
}

// Refuses, before anything is read or written, a run that cannot fit in
// memory or whose least CSV cannot fit on its file system. A file written
// in place has its old bytes to write over: only a new file is checked.
bool fits_before_reading(const conversion& c, const csv_file& csv,
                         run_outcome& r) {
  const memory_check memory = check_memory(c.shape, c.room);
  if (!memory.fits) {
    r.allocation_failed = true;
    r.memory_needed = memory.needed;
    return false;
  }
  if (csv.hidden_name.empty()) return true;
  const uint64_t least = least_csv_bytes(c.n_traces, c.n_samples);
  const uint64_t free = disk_room(fileno(csv.out));
  if (least <= free) return true;
  r.disk_needed = least;
  r.disk_free = free;
  return false;
}

// The text a CSV kept in memory may take in all; no bound elsewhere.
uint64_t text_room(const conversion& c) {
  return c.shape.csv == csv_storage::in_memory ? csv_text_room(c.shape, c.room)
                                               : UINT64_MAX;
}

// Loads and writes the whole matrix; the matrix is kept in `matrix`, which
// the caller holds until the process ends.
void convert_whole(std::FILE* in, csv_file& csv, csv_writer& writer,
                   const conversion& c, progress_line& progress,
                   trace_matrix& matrix, run_outcome& r) {
  progress_begin_phase(progress, "loading", r.bytes_expected);
  errno = 0;
  matrix =
      load_trace_matrix(in, c.n_traces, c.n_samples, progress_to(progress));
  if (std::ferror(in) != 0) r.read_error = stream_error();
  r.bytes_read = matrix.bytes_read;
  if (matrix.allocation_failed) {
    r.allocation_failed = true;
    return;
  }
  if (r.read_error != 0) return;
  // A CSV kept in memory: its text must fit beside the matrix.
  if (!csv_text_fits(matrix, 0, text_room(c))) {
    r.allocation_failed = true;
    r.memory_needed =
        total_memory(run_memory(c.shape, trace_csv_bytes(matrix)));
    return;
  }
  if (int error = begin_csv_text(csv); error != 0) {
    r.write_error = error;
    return;
  }
  progress_begin_phase(progress, "writing", r.bytes_expected);
  errno = 0;
  writer.progress = progress_to(progress);
  write_trace_csv(writer, matrix);
  finish_csv_writer(writer);
}

// Reads and writes chunk after chunk through one set of rows, which is
// kept in `rows` until the process ends.
void convert_chunked(std::FILE* in, csv_file& csv, csv_writer& writer,
                     const conversion& c, progress_line& progress,
                     trace_matrix& rows, run_outcome& r) {
  if (int error = begin_csv_text(csv); error != 0) {
    r.write_error = error;
    return;
  }
  progress_begin_phase(progress, "converting", r.bytes_expected);
  errno = 0;
  chunk_options options;
  options.n_traces = c.n_traces;
  options.n_samples = c.n_samples;
  options.traces_per_chunk = c.shape.traces_held;
  options.progress = progress_to(progress);
  options.text_room = text_room(c);
  options.kept_rows = &rows;
  options.threads = c.threads;
  const chunked_outcome o = convert_in_chunks(in, writer, options);
  r.bytes_read = o.bytes_read;
  if (o.read_failed) r.read_error = stream_error();
  if (o.allocation_failed) {
    r.allocation_failed = true;
    // The text so far and the most the rest can take.
    if (o.text_needed != 0)
      r.memory_needed = total_memory(run_memory(c.shape, o.text_needed));
  }
}

// The CSV's write-back, started as it is written, bounded where memory is
// tight; none for a pipe, a device or a CSV kept in memory.
write_back csv_write_back(const conversion& c, std::FILE* out) {
  if (c.shape.csv != csv_storage::on_disk) return {};
  return start_write_back(fileno(out), page_cache_bounded(c.shape, c.room));
}

// Converts once both files are open and the run was found to fit.
void convert(std::FILE* in, csv_file& csv, const conversion& c,
             trace_matrix& matrix, run_outcome& r) {
  std::FILE* out = csv.out;
  // The block is had before the rows, so that writing never needs memory.
  csv_writer writer;
  if (r.bytes_expected != 0 && !make_csv_writer(writer, out, c.n_samples)) {
    r.allocation_failed = true;
    return;
  }
  write_back back = csv_write_back(c, out);
  writer.after_block = [&back](uint64_t written) {
    note_bytes_written(back, written);
  };
  progress_line progress = make_progress_line(r.bytes_expected);
  if (r.bytes_expected != 0) {
    if (c.chunked)
      convert_chunked(in, csv, writer, c, progress, matrix, r);
    else
      convert_whole(in, csv, writer, c, progress, matrix, r);
  }
  close_progress_line(progress);
  if (failed(r)) return;
  if (std::ferror(out) != 0)
    r.write_error = stream_error();
  else if (back.error != 0)
    r.write_error = back.error;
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

int report_csv_refusal(const csv_open_result& csv, const std::string& path) {
  report_file(kOpenError, path, csv.error);
  if (csv.refusal == csv_refusal::is_input) std::fputs(kCsvIsInput, stdout);
  if (csv.refusal == csv_refusal::locked) std::fputs(kCsvIsLocked, stdout);
  if (csv.refusal == csv_refusal::no_hidden_file)
    std::printf(
        "The directory %s does not let a new file be made beside the CSV.\n",
        csv.directory.c_str());
  return kStatusError;
}

}  // namespace

std::optional<int32_t> parse_count(const char* text) {
  while (is_space(*text)) ++text;
  if (*text == '+') ++text;
  if (!is_digit(*text)) return std::nullopt;
  int64_t value = 0;
  for (; is_digit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  if (*text != '\0') return std::nullopt;
  return static_cast<int32_t>(value);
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

// The CSV made the old one's replacement, or discarded, and the outcome
// reported. The messages are printed, and standard output flushed, before
// the rename: messages that cannot be printed leave the old CSV as it was.
int finish_run(csv_file& csv, run_outcome& r, const conversion& c,
               const std::string& input_path, const std::string& output_path) {
  if (failed(r)) {
    discard_csv_file(csv);
    return report_outcome(r, c, input_path, output_path);
  }
  const int status = report_outcome(r, c, input_path, output_path);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    discard_csv_file(csv);
    return kStatusError;
  }
  if (int error = commit_csv_file(csv); error != 0) {
    report_file(kWriteError, output_path, error);
    return kStatusError;
  }
  return status;
}

// Both files opened, converted, closed and reported; returns the status.
int convert_files(const program& p, conversion c, std::string_view directory) {
  const std::string input_path =
      compose_trace_path(directory, c.n_traces, kInputPathTemplate);
  // The state the file has as it is opened is what the counts are held to.
  input_state at_open;
  std::FILE* in = open_input_file(input_path, at_open);
  if (in == nullptr) {
    report_file(kOpenError, input_path, errno);
    return kStatusError;
  }
  const std::string output_path =
      compose_trace_path(directory, c.n_traces, kOutputPathTemplate);
  csv_open_result opened = open_csv_file(output_path, fileno(in));
  if (opened.refusal != csv_refusal::none) {
    std::fclose(in);
    return report_csv_refusal(opened, output_path);
  }
  csv_file& csv = opened.csv;
  std::setvbuf(in, g_input_buffer, _IOFBF, kInputBufferSize);
  // Measured once the CSV is open: a hidden file a killed run left was
  // removed by then, and its pages no longer count.
  c.chunked = p.chunked;
  c.room = obtainable_memory();
  c.threads = threads_for(c, storage_of(csv));
  c.shape = shape_of(c, storage_of(csv), c.threads);

  // Held until the process ends and never freed: releasing millions of rows
  // one by one would only delay the exit. Static storage keeps it reachable.
  static trace_matrix matrix;
  run_outcome r;
  r.bytes_expected = trace_matrix_bytes(c.n_traces, c.n_samples);
  r.input_size = at_open.size;
  try {
    if (fits_before_reading(c, csv, r)) convert(in, csv, c, matrix, r);
  } catch (const std::bad_alloc&) {
    r.allocation_failed = true;
  }
  if (r.allocation_failed && r.memory_needed == 0)
    r.memory_needed = check_memory(c.shape, c.room).needed;
  if (!failed(r)) r.input_changed = input_changed(in, at_open);
  // A chunked run that stopped at a write error read no further; a regular
  // file's length is known all the same, and told as trcvert tells it.
  if (r.write_error != 0 && at_open.size >= 0)
    r.bytes_read =
        std::min(static_cast<uint64_t>(at_open.size), r.bytes_expected);
  std::fclose(in);
  return finish_run(csv, r, c, input_path, output_path);
}

// The argument error and the usage text.
int report_argument_error(const program& p, const std::string& what) {
  std::fputs(kArgumentError, stdout);
  std::fputs(what.c_str(), stdout);
  std::fputs(p.usage, stdout);
  return kStatusError;
}

int report_count_error(const program& p, const char* name, int32_t least,
                       const char* text) {
  return report_argument_error(
      p, std::string(name) + kCountRange + std::to_string(least) +
             " to 2147483647, not \"" + text + "\".\n");
}

// The whole run after the argument count was found right.
int convert_arguments(const program& p, int argc, char** argv) {
  conversion c;
  const std::optional<int32_t> n_traces = parse_count(argv[1]);
  if (!n_traces) return report_count_error(p, "n_traces", 0, argv[1]);
  const std::optional<int32_t> n_samples = parse_count(argv[2]);
  if (!n_samples) return report_count_error(p, "n_samples", 0, argv[2]);
  if (argv[3][0] == '\0')
    return report_argument_error(p, "file_path is empty.\n");
  c.n_traces = *n_traces;
  c.n_samples = *n_samples;
  if (argc == 5) {
    const std::optional<int32_t> per_chunk = parse_count(argv[4]);
    if (!per_chunk || *per_chunk == 0)
      return report_count_error(p, "traces_per_chunk", 1, argv[4]);
    c.traces_per_chunk = *per_chunk;
  }
  try {
    return convert_files(p, c, argv[3]);
  } catch (const std::bad_alloc&) {
    c.chunked = p.chunked;
    c.room = obtainable_memory();
    c.shape = shape_of(c, csv_storage::on_disk);
    report_allocation_failure(c, check_memory(c.shape, c.room).needed);
    return kStatusError;
  }
}

// --help and --version, alone; any other single argument is a usage error.
bool is_option(int argc, char** argv, const char* option) {
  return argc == 2 && std::strcmp(argv[1], option) == 0;
}

// A single argument that looks like an option but is none of the above: a
// misspelt --help, or an option this program does not have.
bool is_unknown_option(int argc, char** argv) {
  return argc == 2 && argv[1][0] == '-';
}

bool right_argument_count(const program& p, int argc) {
  return argc == 4 || (p.chunked && argc == 5);
}

int run_program(const program& p, int argc, char** argv) {
  hold_standard_descriptors();
  // A file-size limit or a vanished reader then shows as a failed write,
  // which is reported, instead of killing the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  clean_up_on_termination();

  int status = 0;
  if (is_option(argc, argv, "--help") || is_option(argc, argv, "-h")) {
    std::fputs(p.usage, stdout);
    std::fputs(p.help, stdout);
    std::fputs(kExitStatusHelp, stdout);
    std::printf("Manual: man %s\n", p.name);
  } else if (is_option(argc, argv, "--version")) {
    std::printf("%s %s\n", p.name, TRCVERT_VERSION);
  } else if (is_unknown_option(argc, argv)) {
    status = report_argument_error(
        p, std::string("unknown option \"") + argv[1] + "\".\n");
  } else if (!right_argument_count(p, argc)) {
    std::fputs(p.usage, stdout);
    status = kStatusError;
  } else {
    status = convert_arguments(p, argc, argv);
  }
  // Messages that could not be printed make the run a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) status = 1;
  return status;
}

}  // namespace

int trcvert_main(int argc, char** argv) {
  return run_program(kWholeMatrix, argc, argv);
}

int trcvert_chunks_main(int argc, char** argv) {
  return run_program(kInChunks, argc, argv);
}
