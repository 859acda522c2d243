// Conversion of a trace file in chunks of traces, for files larger than
// memory.
//
// The rows of one chunk (two where the work overlaps) are allocated once.
// Each chunk is read into them from the one input stream and written as CSV
// text in the file's order, so the CSV is byte for byte what writing the
// whole matrix gives, short and longer files included, while the memory
// used is that of a chunk or two.
//
// On several processors the work overlaps: one thread reads the next chunk
// into the second set of rows while up to kMostFormatters threads format
// the current one, each a run of whole rows into a block of text of its
// own, and the calling thread hands the blocks to the writer in the file's
// order. A row whose line is longer than a block is read, formatted and
// written in parts of an equal share of its samples, as rows of their own
// in chunks of about kDefaultChunkSamples; where its samples have no such
// share, it is read whole and formatted in segments, each a piece of its
// own. On one processor (or one thread, where the run's budget holds only
// one chunk), one chunk is read and then written before the next is read.

#ifndef TRCVERT_CHUNKED_CONVERSION_H_
#define TRCVERT_CHUNKED_CONVERSION_H_

#include <cstdint>
#include <cstdio>

#include "chunk_plan.h"
#include "csv_writer.h"
#include "rows.h"
#include "trace_reader.h"

// What a conversion in chunks of traces_per_chunk (at least 1, at most
// n_traces) holds at once on `threads` threads, for the run's budget: the
// sets of rows, and the CSV blocks in blocks of kCsvBlockSize (the writer's
// own included). One of each where the work does not overlap; where it
// does, two sets of rows and the blocks of text in flight.
struct chunk_holdings {
  int32_t row_sets = 1;
  int32_t csv_blocks = 1;
};
chunk_holdings chunk_holdings_for(int32_t n_traces, int32_t n_samples,
                                  int32_t traces_per_chunk, int threads,
                                  bool gzip = false);

// What convert_in_chunks is given besides its streams.
struct chunk_options {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  int32_t traces_per_chunk = 1;  // at least 1, at most n_traces is used
  // The CSV text that may be written in all: a chunk whose text would go
  // past it is not written, and is an allocation failure (a CSV whose
  // pages take memory; the run's budget says how much).
  uint64_t text_room = UINT64_MAX;
  // Where given, the rows are left here instead of freed at the end: a
  // program that ends right after need not release millions of rows one by
  // one.
  trace_matrix* kept_rows = nullptr;
  // The processors to use (usable_processors(), where the run's budget
  // has room for chunk_holdings_for them); 1 runs one chunk at a time on
  // the calling thread alone.
  int threads = 1;
};

// Converts n_traces x n_samples bytes of `in` to CSV text through `out`, a
// writer made for rows of n_samples and used for all chunks, chunk by
// chunk, and hands over the rest of its text at the end, also after a
// failure. Reads nothing past the counts' bytes. Stops at the first read
// error, and once the writer's stream has failed (the caller checks ferror
// on it and the result of closing it): overlapped, within the chunks in
// flight, a read that waits on a pipe interrupted (by SIGURG, sent to the
// reading thread alone once the conversion stops, whose handler is held for
// the run, and which the other threads block meanwhile; a SIGURG from
// outside only makes the read go on). Neither opens nor closes either
// stream; only the calling thread writes to `out`. Where out.counts is
// set, the bytes read and the samples written are counted there as the
// conversion goes. Threads it starts are always joined before it returns,
// also when one cannot be started.
chunked_outcome convert_in_chunks(std::FILE* in, csv_writer& out,
                                  const chunk_options& options);

#endif  // TRCVERT_CHUNKED_CONVERSION_H_
