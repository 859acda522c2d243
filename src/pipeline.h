// The overlapped conversion of a plan's chunks, on several threads.
//
// One thread reads chunk after chunk into kRowSets sets of rows in turn;
// formatters turn runs of whole rows, or parts or segments of long ones
// ("pieces"), into blocks of text of their own, and where the writer
// compresses, each block into a gzip member of its own; the calling thread
// writes the blocks (or members) in the file's order. A set of rows is read
// again once every piece of its chunk is formatted and the writer has taken the
// chunk on; a block is formatted again once it is written. So the CSV is the
// text of the chunks in order, as one thread would write it, while the memory
// held is that of kRowSets chunks and the blocks in flight.
//
// A read that waits (on a pipe whose writer stalls) is interrupted once
// the conversion stops, by SIGURG sent to the reading thread alone: its
// handler is held for the run and every other thread of the conversion
// blocks it; a SIGURG from outside only makes the read go on. Threads it
// starts are always joined before it returns, also when one cannot be
// started.

#ifndef TRCVERT_PIPELINE_H_
#define TRCVERT_PIPELINE_H_

#include <cstdint>
#include <cstdio>
#include <functional>

#include "chunk_plan.h"
#include "csv_writer.h"
#include "rows.h"
#include "run_failure.h"

struct progress_counts;

// What the overlapped conversion works with.
struct pipeline_run {
  std::FILE* in;
  csv_writer& out;
  trace_matrix rows;  // kRowSets sets of the plan's chunk
  chunk_plan plan;    // its pieces, formatters and blocks planned
  // Where set, counts the bytes read as they arrive.
  progress_counts* counts;
  // Asked, on the writing thread, before the first text of each chunk is
  // written: whether it may be (false ends the conversion; the asker keeps
  // why).
  std::function<bool(const chunk_plan& plan, const trace_matrix& chunk,
                     int64_t c)>
      may_write;
  // What a thread of its own that fails for memory records.
  run_failure out_of_memory;
  // Where set, called on the reading thread once the last chunk is read.
  std::function<void()> after_reading;
};

// Converts the chunks of run.plan from run.in through run.out on the
// threads the plan counts (a reader, its formatters, the calling thread
// writing). Stops at the first read error, once the writer's stream fails,
// once a chunk may not be written, and when a thread of its own fails for
// memory; records in `failure` the read's failure, else the memory's, and
// sets `bytes_read` to what the file delivered. False, having read nothing,
// when its blocks or its threads cannot be had.
bool convert_overlapped(const pipeline_run& run, run_failure& failure,
                        uint64_t& bytes_read);

#endif  // TRCVERT_PIPELINE_H_
