// Binary trace file reader.
//
// A binary trace file is the bare concatenation of traces of equal length,
// one unsigned byte per sample, with no header: the caller supplies the shape.
// load_trace_matrix reads it into a table of separately allocated rows.

#ifndef TRCVERT_TRACE_READER_H_
#define TRCVERT_TRACE_READER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "rows.h"
#include "run_failure.h"

struct progress_counts;

// Reads n_traces rows of n_samples bytes from `in`, one block read per row,
// into a matrix it allocates. A short file leaves the rest zero and stops
// reading, as does a read error. Neither opens nor closes `in`. A matrix
// whose allocation fails (rows null) is refused before anything is read,
// and recorded in `failure` as memory the system denied; whether it fits
// is for the caller to ask the run's budget first. `bytes_read` is set to
// what the file delivered.
trace_matrix load_trace_matrix(std::FILE* in, int32_t n_traces,
                               int32_t n_samples, run_failure& failure,
                               uint64_t& bytes_read,
                               progress_counts* counts = nullptr);

// Reads the next m.n_traces rows from `in` into the rows `m` already holds,
// as load_trace_matrix reads them (a short file or a read error leaves the
// rest zero and stops), and returns the bytes that arrived. A failed read
// is recorded in `failure` with its errno, taken as it failed (EIO where
// the system gave none). One set of rows can so take a file in turns. A
// read interrupted by a signal is taken up again where it stopped, unless
// `stop` is given and set: then it counts as a read error (EINTR), which is
// how the caller wakes a read that waits on a pipe. Where `counts` is
// given, each row's bytes are counted there as they arrive.
uint64_t read_trace_rows(std::FILE* in, const trace_matrix& m,
                         run_failure& failure,
                         progress_counts* counts = nullptr,
                         const std::atomic<bool>* stop = nullptr);

// The CSV text of the next `bytes` bytes of the regular file open on `fd`,
// counted exactly in one pass of pread from the descriptor's offset (which
// stays as it was): each byte past the file's end counts as a 0, as it is
// written. What the conversion writes, unless the file changes in between
// (which the run finds out). Nothing for a pipe or device, or where a read
// fails.
std::optional<uint64_t> count_trace_text(int fd, uint64_t bytes);

#endif  // TRCVERT_TRACE_READER_H_
