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
#include <vector>

#include "conversion.h"
#include "csv_file.h"
#include "input_file.h"
#include "machine.h"
#include "obtainable_memory.h"
#include "other_trace_files.h"
#include "printable_text.h"
#include "rows.h"
#include "run_budget.h"
#include "run_failure.h"
#include "run_plan.h"
#include "run_report.h"
#include "termination.h"

namespace {

// What the help of both programs ends with, before the manual's name: the
// options and what each exit status promises.
constexpr char kExitStatusHelp[] =
    "Options:\n"
    "  --strict    a .bin shorter or longer than the counts is an error\n"
    "              (status 1, no CSV made); before or after the counts\n"
    "  --check     do every check of a run, write nothing, end with its "
    "status\n"
    "  --progress  where output is no terminal, a progress line every 5 s\n"
    "  --gzip      write the CSV gzip-compressed, as <name>.csv.gz instead\n"
    "  -h, --help  print this text; --version: the version (each alone)\n"
    "Exit status:\n"
    "  0  the CSV is exact; nothing was printed\n"
    "  1  an error: no CSV was made, the previous one is unchanged\n"
    "     (unless it was rewritten in place: the report then says so)\n"
    "  2  a warning: the CSV was written, but the .bin's length does not\n"
    "     match the counts (under --strict, an error instead)\n";

// What sets the two programs apart, as data: their names, usage and help,
// the arguments they take, the traces they hold at once and the threads
// they work on, and the phases their progress shows. Both run the one
// conversion in chunks.
struct program {
  const char* name;
  const char* usage;
  const char* help;           // after the usage text
  size_t most_arguments;      // 3, or 4 with traces_per_chunk
  const char* counts_wanted;  // as the argument count error says it
  chunk_choice chunk;
  thread_choice threads;
  run_phases phases;
  // The programs' own settings, which a test's runner may lower.
  program_settings settings = {};
};

constexpr program kWholeMatrix = {
    "trcvert",
    "Usage:\n./trcvert n_traces n_samples file_path\n",
    "  n_traces   how many traces the file holds (0 to 2147483647)\n"
    "  n_samples  how many samples (bytes) each trace holds (same range)\n"
    "  file_path  the directory that holds the .bin file\n"
    "Reads file_path/sensor_traces_hw_<K>k.bin (n_traces x n_samples\n"
    "bytes, no header) and writes file_path/sensor_traces_hw_<K>k.csv,\n"
    "one line per trace; <K> is n_traces / 1000 rounded down (999: _0k).\n"
    "It holds the whole file in memory; trcvert-chunks does not.\n",
    3,
    "3 are",
    chunk_choice::whole_file,
    thread_choice::calling_thread,
    {{"loading", progress_measure::reading},
     {"writing", progress_measure::writing}}};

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
    4,
    "3 or 4 are",
    chunk_choice::in_chunks,
    thread_choice::usable_processors,
    {{"converting", progress_measure::both}, {}}};

constexpr char kArgumentError[] = "Error in the arguments: ";
constexpr char kCountRange[] = " must be a whole number from ";

// Static, so that the input buffer is never an allocation that can fail.
char g_input_buffer[kInputBufferSize];

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the command line asks of a run.
struct run_arguments {
  run_request request;
  bool strict = false;  // a length that differs from the counts' is an error
  bool check = false;   // everything before the first byte, nothing written
  run_phases phases;
  progress_settings progress;
};

// What --gzip adds to the CSV's name.
constexpr char kGzipSuffix[] = ".gz";

// What the run met after both files were opened.
struct run_outcome {
  run_failure failure;
  run_facts facts;
};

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

// The CSV discarded on every way out of the run but its commit: an error,
// a failed allocation thrown past the conversion, an early return. Only a
// signal that kills outright (SIGKILL) leaves the hidden file.
struct csv_guard {
  csv_file& csv;
  bool settled = false;
  explicit csv_guard(csv_file& file) : csv(file) {}
  ~csv_guard() {
    if (!settled) discard_csv_file(csv);
  }
  csv_guard(const csv_guard&) = delete;
  csv_guard& operator=(const csv_guard&) = delete;
};

// The CSV made the old one's replacement, or discarded, and the outcome
// reported. The messages are printed, and standard output flushed, before
// the rename: messages that cannot be printed leave the old CSV as it was.
int finish_run(csv_guard& guard, run_outcome& r) {
  if (failed(r.failure)) {
    r.facts.csv_emptied = guard.csv.text_begun;
    discard_csv_file(guard.csv);
    guard.settled = true;
    return report_run(r.failure, r.facts);
  }
  const int status = report_run(r.failure, r.facts);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return kStatusError;
  guard.settled = true;
  if (int error = commit_csv_file(guard.csv); error != 0) {
    r.facts.csv_emptied = guard.csv.text_begun;
    return report_commit_failure(r.facts, error);
  }
  return status;
}

// --strict on a pipe: whether more than the counts' bytes come.
bool more_follows(std::FILE* in) { return std::fgetc(in) != EOF; }

// A kernel file's length, learnt by reading it to its end once the counts'
// bytes are in; where that would wait it stays unknown, as a pipe's.
void learn_length(std::FILE* in, run_facts& f) {
  if (f.bytes_read < f.bytes_expected) {
    f.input_size = static_cast<int64_t>(f.bytes_read);
    return;
  }
  if (const std::optional<uint64_t> left = bytes_left(in))
    f.input_size = static_cast<int64_t>(f.bytes_read + *left);
}

// --strict for a file whose size was unknown at the open: a pipe held to
// the counts as far as reading tells, a kernel file by its learnt length.
void hold_read_length(std::FILE* in, run_outcome& r) {
  run_facts& f = r.facts;
  if (f.input_size < 0) {
    if (f.bytes_read == f.bytes_expected)
      f.more_than_expected = more_follows(in);
    if (f.bytes_read < f.bytes_expected || f.more_than_expected)
      r.failure = failure_of(failure_kind::length_refused, 0);
  } else if (static_cast<uint64_t>(f.input_size) != f.bytes_expected) {
    r.failure = failure_of(failure_kind::length_refused, 0);
  }
}

// After the conversion: the file unchanged since it was opened, a kernel
// file's length learnt, the file's length held to the counts (--strict),
// and what is known of the length of a file whose read a write error
// stopped.
void check_after_conversion(std::FILE* in, const run_arguments& a,
                            const input_state& at_open, run_outcome& r) {
  run_facts& f = r.facts;
  if (!failed(r.failure) && input_changed(in, at_open))
    r.failure = failure_of(failure_kind::input_changed, 0);
  if (!failed(r.failure) && at_open.made_as_read) learn_length(in, f);
  if (!failed(r.failure) && a.strict && at_open.size < 0)
    hold_read_length(in, r);
  if (r.failure.kind != failure_kind::write_failed) return;
  // A chunked run that stopped at a write error read no further; a regular
  // file's length is known all the same, and told as trcvert tells it. A
  // stream's is known only where its end was read.
  if (at_open.size >= 0)
    f.bytes_read =
        std::min(static_cast<uint64_t>(at_open.size), f.bytes_expected);
  else if (std::feof(in) == 0)
    f.length_unknown = true;
}

// Converts once the CSV is open: plans the run, checks that it fits, and
// converts, the watch on the .bin removed once its last byte is read.
run_failure plan_and_convert(std::FILE* in, input_state& at_open, csv_file& csv,
                             const run_arguments& a, run_facts& facts) {
  const run_request& request = a.request;
  // Held until the process ends and never freed: releasing millions of rows
  // one by one would only delay the exit. Static storage keeps it reachable.
  static trace_matrix matrix;
  conversion c;
  c.phases = a.phases;
  c.progress = a.progress;
  c.after_reading = [&at_open] { stop_watching(at_open); };
  c.plan = plan_run(request, measure_means(csv, request.threads));
  facts.shape = c.plan.shape;
  if (failed(c.plan.refusal)) return c.plan.refusal;
  return convert_open_files(in, csv, c, matrix, facts.bytes_read);
}

// --check, once the CSV was found replaceable: the plan's refusal, else
// the warning about the file's length that the run would print after
// writing (a pipe's length is known only once it is read).
int report_check(const run_request& request, const csv_file& csv,
                 run_facts& f) {
  const run_plan plan = plan_run(request, measure_means(csv, request.threads));
  f.shape = plan.shape;
  if (failed(plan.refusal)) return report_run(plan.refusal, f);
  f.bytes_read =
      f.input_size >= 0
          ? std::min(static_cast<uint64_t>(f.input_size), f.bytes_expected)
          : f.bytes_expected;
  return report_run(run_failure{}, f);
}

// The facts of a run's report that the counts give.
run_facts facts_of(const run_request& r) {
  run_facts f;
  f.shape = whole_matrix_shape(r.n_traces, r.n_samples, csv_storage::on_disk);
  f.bytes_expected = trace_matrix_bytes(r.n_traces, r.n_samples);
  return f;
}

// Both files opened, converted, closed and reported; returns the status.
int convert_files(const run_arguments& a, std::string_view directory) {
  run_outcome r;
  r.facts = facts_of(a.request);
  run_facts& f = r.facts;
  const int32_t n_traces = a.request.n_traces;
  f.input_path = compose_trace_path(directory, n_traces, kInputPathTemplate);
  // The state the file has as it is opened is what the counts are held to.
  opened_input input = open_input_file(f.input_path);
  if (input.in == nullptr) {
    std::vector<other_trace_file> others;
    if (input.error == ENOENT && input.refused_link.empty())
      others = other_trace_files(
          std::string(directory),
          kInputPathTemplate.substr(kInputPathTemplate.find('/') + 1),
          n_traces / 1000);
    return report_input_open_failure(f, input, std::string(directory), others);
  }
  std::FILE* in = input.in;
  input_state& at_open = input.at_open;
  f.input_size = at_open.size;
  // --strict refuses a file of the wrong length before the CSV is touched.
  if (a.strict && at_open.size >= 0 &&
      static_cast<uint64_t>(at_open.size) != f.bytes_expected) {
    close_input_file(in, at_open);
    return report_run(failure_of(failure_kind::length_refused, 0), f);
  }
  f.output_path = compose_trace_path(directory, n_traces, kOutputPathTemplate);
  if (a.request.gzip) f.output_path += kGzipSuffix;
  csv_open_result opened = a.check ? check_csv_file(f.output_path, fileno(in))
                                   : open_csv_file(f.output_path, fileno(in));
  if (opened.refusal != csv_refusal::none) {
    close_input_file(in, at_open);
    return report_csv_refusal(opened, f.output_path);
  }
  // A signal that cuts a CSV written in place short says so.
  opened.csv.cut_short_line = kCsvCutShort;
  csv_guard guard{opened.csv};
  if (a.check) {
    const int status = report_check(a.request, opened.csv, f);
    close_input_file(in, at_open);
    return status;
  }
  std::setvbuf(in, g_input_buffer, _IOFBF, kInputBufferSize);
  r.failure = plan_and_convert(in, at_open, opened.csv, a, f);
  stop_watching(at_open);  // where the reading did not end it
  check_after_conversion(in, a, at_open, r);
  // Closed once the run has ended, so that the kernel frees the watch as
  // the CSV is made whole (stop_watching).
  const int status = finish_run(guard, r);
  close_input_file(in, at_open);
  return status;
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
             " to 2147483647, not \"" + printable_text(text) + "\".\n");
}

int report_unknown_option(const program& p, const char* option) {
  return report_argument_error(
      p, "unknown option \"" + printable_text(option) + "\".\n");
}

// The command line: the positional arguments (the first few; more than
// any program takes are only counted), with the options that may stand
// anywhere among them taken out. Nothing here needs memory.
constexpr size_t kMostPositional = 4;
struct command_line {
  const char* positional[kMostPositional] = {};
  size_t count = 0;
  bool strict = false;
  bool check = false;
  bool progress = false;
  bool gzip = false;
  const char* unknown_option = nullptr;  // the first, where there is one
};

// The options a run takes, wherever they stand.
struct run_option {
  const char* name;
  bool command_line::*flag;
};
constexpr run_option kRunOptions[] = {
    {"--strict", &command_line::strict},
    {"--check", &command_line::check},
    {"--progress", &command_line::progress},
    {"--gzip", &command_line::gzip},
};

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An option: two dashes and more, or a dash and a letter; a lone argument
// that starts with a dash is one too (a misspelt --help). Among others a
// single '-' and anything else after it stands for itself: a count's sign
// is a count error.
bool is_option(const char* arg, bool alone) {
  return arg[0] == '-' && (alone || arg[1] == '-' || is_letter(arg[1]));
}

// The options that only stand alone: among others, they are arguments
// given, which make the count wrong.
bool stands_alone(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
         std::strcmp(arg, "--version") == 0;
}

// Sets the run option `arg` names; false for none.
bool take_run_option(command_line& line, const char* arg) {
  for (const run_option& o : kRunOptions) {
    if (std::strcmp(arg, o.name) == 0) {
      line.*o.flag = true;
      return true;
    }
  }
  return false;
}

command_line parse_command_line(int argc, char** argv) {
  command_line line;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (is_option(arg, argc == 2) && !stands_alone(arg)) {
      if (!take_run_option(line, arg) && line.unknown_option == nullptr)
        line.unknown_option = arg;
    } else if (line.count++ < kMostPositional) {
      line.positional[line.count - 1] = arg;
    }
  }
  return line;
}

// The whole run after the argument count was found right.
int convert_arguments(const program& p, const command_line& line) {
  const char* const* args = line.positional;
  run_arguments a;
  const std::optional<int32_t> n_traces = parse_count(args[0]);
  if (!n_traces) return report_count_error(p, "n_traces", 0, args[0]);
  const std::optional<int32_t> n_samples = parse_count(args[1]);
  if (!n_samples) return report_count_error(p, "n_samples", 0, args[1]);
  if (args[2][0] == '\0')
    return report_argument_error(p, "file_path is empty.\n");
  a.request.n_traces = *n_traces;
  a.request.n_samples = *n_samples;
  a.request.chunk = p.chunk;
  a.request.threads = p.threads;
  a.phases = p.phases;
  a.request.gzip = line.gzip;
  a.strict = line.strict;
  a.check = line.check;
  a.request.least_overlapped_samples = p.settings.least_overlapped_samples;
  a.progress = p.settings.progress;
  a.progress.plain_lines = line.progress;
  if (line.count == 4) {
    const std::optional<int32_t> per_chunk = parse_count(args[3]);
    if (!per_chunk || *per_chunk == 0)
      return report_count_error(p, "traces_per_chunk", 1, args[3]);
    a.request.traces_per_chunk = *per_chunk;
  }
  try {
    return convert_files(a, args[2]);
  } catch (const std::bad_alloc&) {
    // Before the CSV was opened (its names, the input's stream): nothing
    // was made. The need is the run's own, for a CSV on disk.
    run_means means;
    means.memory = obtainable_memory();
    const run_plan plan = plan_run(a.request, means);
    run_facts f = facts_of(a.request);
    f.shape = plan.shape;
    return report_run(plan.denied, f);
  }
}

// --help and --version, alone.
bool is_alone(int argc, char** argv, const char* option) {
  return argc == 2 && std::strcmp(argv[1], option) == 0;
}

bool right_argument_count(const program& p, size_t count) {
  return count >= 3 && count <= p.most_arguments;
}

// The usage text, then, where arguments were given, how many against how
// many the program takes: a directory with a space, unquoted, is two.
int report_argument_count(const program& p, size_t count) {
  std::fputs(p.usage, stdout);
  if (count == 0) return kStatusError;
  std::printf(
      "%s%zu %s given, %s wanted; a file_path with spaces needs quotes.\n",
      kArgumentError, count, count == 1 ? "was" : "were", p.counts_wanted);
  return kStatusError;
}

int run_command_line(const program& p, int argc, char** argv) {
  if (is_alone(argc, argv, "--help") || is_alone(argc, argv, "-h")) {
    std::fputs(p.usage, stdout);
    std::fputs(p.help, stdout);
    std::fputs(kExitStatusHelp, stdout);
    std::printf("Manual: man %s\n", p.name);
    return 0;
  }
  if (is_alone(argc, argv, "--version")) {
    std::printf("%s %s\n", p.name, TRCVERT_VERSION);
    return 0;
  }
  const command_line line = parse_command_line(argc, argv);
  if (line.unknown_option != nullptr)
    return report_unknown_option(p, line.unknown_option);
  if (!right_argument_count(p, line.count))
    return report_argument_count(p, line.count);
  return convert_arguments(p, line);
}

int run_program(const program& p, int argc, char** argv) {
  hold_standard_descriptors();
  // A file-size limit or a vanished reader then shows as a failed write,
  // which is reported, instead of killing the process without a word; the
  // same signals sent from outside are ignored for that reason.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  clean_up_on_termination();
  int status = kStatusError;
  try {
    status = run_command_line(p, argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory for the arguments' own text: nothing was opened or made.
    std::fputs(kAllocationError, stdout);
  }
  // Messages that could not be printed make the run a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) status = 1;
  return status;
}

}  // namespace

int trcvert_main(int argc, char** argv, const program_settings& settings) {
  program p = kWholeMatrix;
  p.settings = settings;
  return run_program(p, argc, argv);
}

int trcvert_chunks_main(int argc, char** argv,
                        const program_settings& settings) {
  program p = kInChunks;
  p.settings = settings;
  return run_program(p, argc, argv);
}
