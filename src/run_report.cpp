#include "run_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run_budget.h"

namespace {

constexpr char kOpenError[] = "Error in opening power traces file!\n";
constexpr char kReadError[] = "Error in reading power traces file!\n";
constexpr char kWriteError[] = "Error in writing power traces file!\n";
constexpr char kAllocationError[] =
    "Error in allocating memory for power traces!\n";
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
constexpr char kInputChanged[] =
    "It changed while it was read; convert it again once it is complete.\n";

using ull = unsigned long long;

// The message, the file's name, and what the system said went wrong
// (nothing when it said nothing).
void report_file(const char* message, const std::string& path, int error) {
  std::fputs(message, stdout);
  std::printf("File path: %s\n", path.c_str());
  if (error > 0) std::printf("Cause: %s\n", std::strerror(error));
}

// The file is shorter or longer than the counts ask for.
bool length_differs(const run_facts& f) {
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

int report_memory(const run_failure& failure, const run_facts& f) {
  // A refusal of the budget needs more than the room, by its own figures;
  // where the system refused what the budget had room for, the figures are
  // the run's own and the cause is the system's.
  refusal_figures mib = refusal_in_mib(failure.needed, failure.room);
  if (failure.kind == failure_kind::memory_denied)
    mib = figures_in_mib(failure.needed, failure.room);
  std::fputs(kAllocationError, stdout);
  if (f.traces_held < f.n_traces)
    std::printf("Requested: chunks of %d of %d traces of %d samples\n",
                f.traces_held, f.n_traces, f.n_samples);
  else
    std::printf("Requested: %d traces of %d samples\n", f.n_traces,
                f.n_samples);
  std::printf("It needs %llu MiB; this process can obtain %llu MiB.\n",
              static_cast<ull>(mib.needed_mib), static_cast<ull>(mib.room_mib));
  if (failure.kind == failure_kind::memory_denied)
    std::printf("Cause: %s\n",
                std::strerror(failure.error != 0 ? failure.error : ENOMEM));
  report_length_beside(f);
  return kStatusError;
}

int report_disk(const run_failure& failure, const run_facts& f) {
  // The least CSV is refused for needing more than the room; the exact
  // text, where the file system did not take it, is told as it is.
  const refusal_figures mib =
      failure.kind == failure_kind::disk_denied
          ? figures_in_mib(failure.needed, failure.room)
          : refusal_in_mib(failure.needed, failure.room);
  report_file(kWriteError, f.output_path, 0);
  std::printf(
      "It needs at least %llu MiB on its file system; %llu MiB are "
      "free.\n",
      static_cast<ull>(mib.needed_mib), static_cast<ull>(mib.room_mib));
  report_length_beside(f);
  return kStatusError;
}

// --strict: the file's length against the counts, as an error.
int report_length_refusal(const run_facts& f) {
  const bool longer = f.more_than_expected ||
                      (length_differs(f) &&
                       static_cast<uint64_t>(f.input_size) > f.bytes_expected);
  report_file(longer ? kLongError : kShortError, f.input_path, 0);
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

}  // namespace

int report_input_open_failure(const run_facts& facts, int error,
                              const std::string& directory) {
  report_file(kOpenError, facts.input_path, error);
  if (error == ENOTDIR)
    std::printf(
        "file_path names the directory that holds the .bin file; %s is not "
        "a directory.\n",
        directory.c_str());
  return kStatusError;
}

int report_csv_refusal(const csv_open_result& csv, const std::string& path) {
  report_file(kOpenError, path, csv.error);
  if (csv.refusal == csv_refusal::is_input) std::fputs(kCsvIsInput, stdout);
  if (csv.refusal == csv_refusal::locked) std::fputs(kCsvIsLocked, stdout);
  if (csv.refusal == csv_refusal::no_hidden_file)
    std::printf(
        "The directory %s does not let a new file be made beside the CSV.\n",
        csv.directory.c_str());
  if (csv.refusal == csv_refusal::hidden_name_in_way)
    std::printf(
        "The directory %s is in the way of the new CSV, which is written "
        "there first; remove it.\n",
        csv.in_the_way.c_str());
  return kStatusError;
}

// In one order for both programs: what kept the run from reading, a read
// error, the file's length, a write error.
int report_run(const run_failure& failure, const run_facts& facts) {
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
      report_length_warning(facts);
      report_file(kWriteError, facts.output_path, failure.error);
      return kStatusError;
    case failure_kind::none:
      break;
  }
  return report_length_warning(facts) ? kStatusWarning : 0;
}

int report_commit_failure(const run_facts& facts, int error) {
  report_file(kWriteError, facts.output_path, error);
  return kStatusError;
}
