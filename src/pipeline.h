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

#include "chunk_plan.h"

// The sets of rows the reader reads into in turn.
constexpr int kRowSets = 2;

// Converts the chunks of run.plan from run.in through run.out, whose rows
// are kRowSets sets of the plan's chunk, on run.threads processors (a
// reader, formatters_for them, the calling thread writing). Stops at the
// first read error, once the writer's stream fails, once a chunk's text
// does not fit in run.text_room, and when a thread of its own fails for
// memory (allocation_failed). False, having read nothing, when its blocks
// or its threads cannot be had.
bool convert_overlapped(const chunk_run& run, chunked_outcome& o);

#endif  // TRCVERT_PIPELINE_H_
