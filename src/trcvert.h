// Command-line driver: trcvert n_traces n_samples file_path.
//
// Names the binary trace file and the CSV file from the directory and the
// trace count in thousands, opens both, loads the whole trace matrix, writes
// it as CSV and reports what went wrong on standard output. The status is 0
// for an exact CSV and no message, 1 for an error (no CSV was made; the old
// one is unchanged, unless it was being written in place, which the report
// then tells) and 2 for a warning (the CSV was written).

#ifndef TRCVERT_TRCVERT_H_
#define TRCVERT_TRCVERT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "progress.h"
#include "run_plan.h"

constexpr std::string_view kInputPathTemplate = "%s/sensor_traces_hw_%dk.bin";
constexpr std::string_view kOutputPathTemplate = "%s/sensor_traces_hw_%dk.csv";

// The count that `text` states: leading white space, one optional '+', then
// decimal digits to the end, from 0 to 2147483647. Anything else (a sign
// '-', letters, '.', ',', exponents, nothing, a larger number) is no count.
std::optional<int32_t> parse_count(const char* text);

// `path_template` with "%s" replaced by the directory text as it stands and
// "%d" by n_traces / 1000 (truncated toward zero). The directory is never
// interpreted as a format.
std::string compose_trace_path(std::string_view directory, int32_t n_traces,
                               std::string_view path_template);

// What a program's main may set of its own settings: the programs take the
// defaults; the tests' runners lower them, so that a few kilobytes take
// the paths of a large run.
struct program_settings {
  // When the run shows its progress (the line's threshold, the plain
  // lines' interval).
  progress_settings progress;
  // The fewest samples trcvert-chunks overlaps a run without --gzip for,
  // where it may use several processors.
  uint64_t least_overlapped_samples = kLeastOverlappedSamples;
};

// The whole run of trcvert, which loads the whole matrix before writing;
// returns the exit status.
int trcvert_main(int argc, char** argv, const program_settings& settings = {});

// The whole run of trcvert-chunks n_traces n_samples file_path
// [traces_per_chunk], which reads and writes the file a chunk of whole
// traces at a time, for files larger than memory; the same names, messages,
// statuses and CSV as trcvert.
int trcvert_chunks_main(int argc, char** argv,
                        const program_settings& settings = {});

#endif  // TRCVERT_TRCVERT_H_
