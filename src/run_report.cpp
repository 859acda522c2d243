#include "run_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "printable_text.h"
#include "run_budget.h"

const char kAllocationError[] =
    "Error in allocating memory for power traces!\n";

const char kCsvCutShort[] =
    "The CSV was being rewritten in place and is incomplete now; convert "
    "again.\n";

namespace {

constexpr char kOpenError[] = "Error in opening power traces file!\n";
constexpr char kReadError[] = "Error in reading power traces file!\n";
constexpr char kWriteError[] = "Error in writing power traces file!\n";
constexpr char kShortWarning[] =
    "Warning: power traces file is shorter than expected!\n";
constexpr char kLongWarning[] =
    "Warning: power traces file is longer than expected!\n";
constexpr char kShortError[] =
    "Error: power traces file is shorter than expected!\n";
constexpr char kLongError[] =
    "Error: power traces file is longer than expected!\n";
constexpr char kCsvIsInput[] =
    "It is the binary trace file itself; neither file was changed.\n";
constexpr char kCsvIsLocked[] = "Another conversion is writing it.\n";
constexpr char kBlockDevice[] =
    "It is a block device; no CSV is ever written into a disk.\n";
constexpr char kInputChanged[] =
    "It changed while it was read; convert it again once it is complete.\n";

using ull = unsigned long long;

// The message, the file's name, and what the system said went wrong
// (nothing when it said nothing).
void report_file(const char* message, const std::string& path, int error) {
  std::fputs(message, stdout);
  std::printf("File path: %s\n", printable_text(path).c_str());
  if (error > 0) std::printf("Cause: %s\n", std::strerror(error));
}

// The link at `path` (none where it is empty) is another user's in a
// shared directory, and was not followed.
void report_refused_link(const std::string& path) {
  if (path.empty()) return;
  std::printf(
      "The symlink %s belongs to another user in a shared directory and is "
      "not followed.\n",
      printable_text(path).c_str());
}

// The file is shorter or longer than the counts ask for.
bool length_differs(const run_facts& f) {
  // The sign is tested before the cast: a pipe's -1 would become UINT64_MAX and seem to differ
  // from the counts.
  return f.input_size >= 0 &&
         static_cast<uint64_t>(f.input_size) != f.bytes_expected;
}

// Where a refusal's figures may come from a count typo: the file's length
// beside what the counts ask for.
void report_length_beside(const run_facts& f) {
  if (!length_differs(f)) return;
  std::printf("The file holds %llu bytes; the counts ask for %llu.\n",
              static_cast<ull>(f.input_size),
              static_cast<ull>(f.bytes_expected));
}

// A refusal's figure as it is printed: "97 MiB", or "608 KiB".
std::string size_text(const size_figure& figure) {
  return std::to_string(figure.amount) + (figure.in_kib ? " KiB" : " MiB");
}

int report_memory(const run_failure& failure, const run_facts& f) {
  // A refusal of the budget needs more than the room, by its own figures;
  // where the system refused what the budget had room for, the figures are
  // the run's own and the cause is the system's.
  const printed_figures p =
      printed_refusal(failure.needed, failure.room,
                      failure.kind != failure_kind::memory_denied);
  std::fputs(kAllocationError, stdout);
  const run_shape& s = f.shape;
  if (s.traces_held < s.n_traces)
    std::printf("Requested: chunks of %d of %d traces of %d samples\n",
                s.traces_held, s.n_traces, s.n_samples);
  else
    std::printf("Requested: %d traces of %d samples\n", s.n_traces,
                s.n_samples);
  std::printf("It needs %s; this process can obtain %s.\n",
              size_text(p.needed).c_str(), size_text(p.room).c_str());
  if (failure.kind == failure_kind::memory_denied)
    std::printf("Cause: %s\n",
                std::strerror(failure.error != 0 ? failure.error : ENOMEM));
  report_length_beside(f);
  return kStatusError;
}

int report_disk(const run_failure& failure, const run_facts& f) {
  // The least CSV is refused for needing more than the room; the exact
  // text, where the file system did not take it, is told as it is.
  const printed_figures p = printed_refusal(
      failure.needed, failure.room, failure.kind != failure_kind::disk_denied);
  report_file(kWriteError, f.output_path, 0);
  std::printf("It needs at least %s on its file system; %s are free.\n",
              size_text(p.needed).c_str(), size_text(p.room).c_str());
  report_length_beside(f);
  return kStatusError;
}

// --strict: the file's length against the counts, as an error.
int report_length_refusal(const run_facts& f) {
  // A pipe has no size to compare, so its surplus is known only by more_than_expected. With 1000
  // bytes expected, a file of 1200 is longer and one of 800 shorter; a pipe without the flag
  // counts as shorter.
  const bool longer = f.more_than_expected ||
                      (length_differs(f) &&
                       static_cast<uint64_t>(f.input_size) > f.bytes_expected);
  report_file(longer ? kLongError : kShortError, f.input_path, 0);
  // A pipe's full length is unknown, so the expected count serves as the lower bound. Otherwise
  // the figure is the file's size, or for a pipe the bytes it delivered.
  if (f.more_than_expected)
    std::printf(
        "The file holds more than %llu bytes; the counts ask for %llu.\n",
        static_cast<ull>(f.bytes_expected), static_cast<ull>(f.bytes_expected));
  else
    std::printf(
        "The file holds %llu bytes; the counts ask for %llu.\n",
        static_cast<ull>(f.input_size >= 0 ? static_cast<uint64_t>(f.input_size)
                                           : f.bytes_read),
        static_cast<ull>(f.bytes_expected));
  return kStatusError;
}

// Warnings about the file's length; true when one was printed.
bool report_length_warning(const run_facts& f) {
  // Judged by the bytes delivered, not the size, so it works for pipes too. It comes first: a file
  // that delivered too little gets this warning alone, even if its size exceeds the counts.
  if (f.bytes_read < f.bytes_expected) {
    report_file(kShortWarning, f.input_path, 0);
    std::printf("Read %llu of %llu bytes; missing samples are written as 0.\n",
                static_cast<ull>(f.bytes_read),
                static_cast<ull>(f.bytes_expected));
    return true;
  }
  if (f.input_size >= 0 &&
      static_cast<uint64_t>(f.input_size) > f.bytes_expected) {
    report_file(kLongWarning, f.input_path, 0);
    std::printf(
        "It holds %llu bytes; the counts cover %llu; the rest was not "
        "converted.\n",
        static_cast<ull>(f.input_size), static_cast<ull>(f.bytes_expected));
    return true;
  }
  return false;
}

// A failure's status, told last where it leaves a CSV written in place cut
// short.
int failure_status(const run_facts& f) {
  if (f.csv_emptied) std::fputs(kCsvCutShort, stdout);
  return kStatusError;
}

// The failure's messages; its status, or that of the run without one.
int report_outcome(const run_failure& failure, const run_facts& facts) {
  switch (failure.kind) {
    case failure_kind::memory_refused:
    case failure_kind::memory_denied:
      return report_memory(failure, facts);
    case failure_kind::disk_refused:
    case failure_kind::disk_denied:
      return report_disk(failure, facts);
    case failure_kind::length_refused:
      return report_length_refusal(facts);
    case failure_kind::read_failed:
    case failure_kind::input_changed:
      report_file(kReadError, facts.input_path, failure.error);
      if (failure.kind == failure_kind::input_changed)
        std::fputs(kInputChanged, stdout);
      return kStatusError;
    case failure_kind::write_failed:
      if (!facts.length_unknown) report_length_warning(facts);
      report_file(kWriteError, facts.output_path, failure.error);
      return kStatusError;
    case failure_kind::none:
      break;
  }
  return report_length_warning(facts) ? kStatusWarning : 0;
}

// The other trace files named, at most this many.
constexpr size_t kMostOtherFiles = 4;

// A name read from the directory, as every message prints names.
void print_listed_name(const std::string& name) {
  std::fputs(printable_text(name).c_str(), stdout);
}

// The counts the other way round name a file that holds exactly their
// bytes.
const other_trace_file* swapped_counts_file(
    const run_facts& f, const std::vector<other_trace_file>& others) {
  if (f.bytes_expected == 0) return nullptr;
  for (const other_trace_file& o : others)
    if (o.thousands == f.shape.n_samples / 1000 &&
        o.size == static_cast<int64_t>(f.bytes_expected))
      return &o;
  return nullptr;
}

// Where the .bin does not exist: the trace files that are there, with the
// n_traces each stands for, and whether the counts look swapped.
void report_other_trace_files(const run_facts& f,
                              const std::vector<other_trace_file>& others) {
  if (others.empty()) return;
  std::fputs("Other trace files there: ", stdout);
  const size_t shown = std::min(others.size(), kMostOtherFiles);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) std::fputs(", ", stdout);
    print_listed_name(others[i].name);
    std::printf(" (n_traces %d to %d)", first_n_traces(others[i].thousands),
                last_n_traces(others[i].thousands));
  }
  if (others.size() > shown)
    std::printf(" and %zu more", others.size() - shown);
  std::fputs(".\n", stdout);
  if (const other_trace_file* swapped = swapped_counts_file(f, others)) {
    std::fputs("The counts look swapped: ", stdout);
    print_listed_name(swapped->name);
    std::printf(" holds exactly %d traces of %d samples.\n", f.shape.n_samples,
                f.shape.n_traces);
  }
}

}  // namespace

int report_input_open_failure(const run_facts& facts, const opened_input& input,
                              const std::string& directory,
                              const std::vector<other_trace_file>& others) {
  const int error = input.error;
  report_file(kOpenError, facts.input_path, error);
  report_refused_link(input.refused_link);
  report_other_trace_files(facts, others);
  if (error == ENOTDIR)
    std::printf(
        "file_path names the directory that holds the .bin file; %s is not "
        "a directory.\n",
        printable_text(directory).c_str());
  return kStatusError;
}

int report_csv_refusal(const csv_open_result& csv, const std::string& path) {
  report_file(kOpenError, path, csv.error);
  if (csv.refusal == csv_refusal::is_input) std::fputs(kCsvIsInput, stdout);
  if (csv.refusal == csv_refusal::locked) std::fputs(kCsvIsLocked, stdout);
  if (csv.refusal == csv_refusal::no_hidden_file)
    std::printf(
        "The directory %s does not let a new file be made beside the CSV.\n",
        printable_text(csv.directory).c_str());
  if (csv.refusal == csv_refusal::hidden_name_in_way &&
      csv.in_the_way_is_others)
    std::printf(
        "The file %s is another user's, left by an unfinished conversion; "
        "its owner can remove it, or convert in another directory.\n",
        printable_text(csv.in_the_way).c_str());
  else if (csv.refusal == csv_refusal::hidden_name_in_way)
    std::printf(
        "The directory %s is in the way of the new CSV, which is written "
        "there first; remove it.\n",
        printable_text(csv.in_the_way).c_str());
  report_refused_link(csv.link);
  if (csv.refusal == csv_refusal::block_device)
    std::fputs(kBlockDevice, stdout);
  return kStatusError;
}

// In one order for both programs: what kept the run from reading, a read
// error, the file's length, a write error; then what became of a CSV
// written in place.
int report_run(const run_failure& failure, const run_facts& facts) {
  const int status = report_outcome(failure, facts);
  return failed(failure) ? failure_status(facts) : status;
}

int report_commit_failure(const run_facts& facts, int error) {
  report_file(kWriteError, facts.output_path, error);
  return failure_status(facts);
}
