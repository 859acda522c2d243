// Conversion of a trace file in chunks of whole traces, for files larger
// than memory.
//
// The rows of one chunk (two where the work overlaps) are allocated once.
// Each chunk is read into them from the one input stream and written as CSV
// text in the file's order, so the CSV is byte for byte what writing the
// whole matrix gives, short and longer files included, while the memory
// used is that of a chunk or two.

#ifndef TRCVERT_CHUNKED_CONVERSION_H_
#define TRCVERT_CHUNKED_CONVERSION_H_

#include <cstdint>
#include <cstdio>

#include "trace_reader.h"

struct chunked_outcome {
  // The chunk's rows, or the writer's block, could not be had; nothing was
  // read or written when it was the rows.
  bool allocation_failed = false;
  // A chunk ended in a read error (ferror on the input); that chunk and
  // those after it were not written.
  bool read_failed = false;
  // Bytes the file delivered, at most n_traces x n_samples; samples past
  // them were written as 0.
  uint64_t bytes_read = 0;
};

// The most formatting threads a conversion starts, and the longest block
// of text one of them fills: rows whose line takes more are converted one
// chunk at a time, as on one processor.
constexpr int kMostFormatters = 4;
constexpr uint64_t kMostBlockBytes = uint64_t{8} << 20;

// Memory a conversion in chunks of traces_per_chunk (but at least 1 and at
// most n_traces) needs on `threads` threads: trace_matrix_footprint of one
// chunk's traces, or, where it overlaps, of two chunks' and the blocks of
// text in flight.
uint64_t chunk_footprint(int32_t n_traces, int32_t n_samples,
                         int32_t traces_per_chunk, int threads = 1);

// Whether the conversion's rows (and blocks) fit in `memory_room` bytes;
// convert_in_chunks refuses one that does not, as an allocation failure.
bool chunk_fits(int32_t n_traces, int32_t n_samples, int32_t traces_per_chunk,
                uint64_t memory_room, int threads = 1);

// `threads` where the overlapped conversion's memory fits in
// `memory_room`, else 1: the conversion then runs one chunk at a time.
int threads_that_fit(int32_t n_traces, int32_t n_samples,
                     int32_t traces_per_chunk, uint64_t memory_room,
                     int threads);

// The traces whose footprint fits in half of `memory_room`: at least 1, at
// most n_traces (when there are any).
int32_t default_traces_per_chunk(int32_t n_traces, int32_t n_samples,
                                 uint64_t memory_room);

// Converts n_traces x n_samples bytes of `in` to CSV text on `out`, chunk by
// chunk. Reads nothing past the counts' bytes. Stops at the first read
// error, and once ferror(out) (the caller checks that and the result of
// closing `out`). Neither opens nor closes either stream.
// With `threads` above 1 the work overlaps: the next chunk is read while
// the current one is formatted, by up to kMostFormatters threads, and the
// text before it written by the calling thread, which alone writes to
// `out`; on a read error or a failed write it stops within the chunks in
// flight. The other threads hold off the termination signals, so that
// their handler runs on the calling thread. Where the overlapped run's
// memory does not fit in `memory_room`, or its threads cannot be started,
// it runs one chunk at a time, as with one thread.
// Progress runs once from 0 to n_traces x n_samples over the whole
// conversion: each sample counts half when its chunk is read and half when
// its text is written. `text_room` is the CSV text that may be written in
// all: a chunk whose text would go past it is not written, and is an
// allocation failure (a CSV whose pages take memory). The rows are freed at
// the end, or left in `kept_rows` when it is given: a program that ends
// right after need not release millions of rows one by one.
chunked_outcome convert_in_chunks(std::FILE* in, std::FILE* out,
                                  int32_t n_traces, int32_t n_samples,
                                  int32_t traces_per_chunk,
                                  uint64_t memory_room,
                                  const progress_callback& progress = {},
                                  uint64_t text_room = UINT64_MAX,
                                  trace_matrix* kept_rows = nullptr,
                                  int threads = 1);

#endif  // TRCVERT_CHUNKED_CONVERSION_H_
