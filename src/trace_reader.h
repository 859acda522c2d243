// Binary trace file reader.
//
// A binary trace file is the bare concatenation of traces of equal length,
// one unsigned byte per sample, with no header: the caller supplies the shape.
// load_trace_matrix reads it into a table of separately allocated rows.

#ifndef TRCVERT_TRACE_READER_H_
#define TRCVERT_TRACE_READER_H_

#include <cstdint>
#include <cstdio>

#include "progress.h"
#include "rows.h"  // allocate_trace_matrix, free_trace_matrix
#include "trace_matrix.h"

// Reads n_traces rows of n_samples bytes from `in`, one block read per row.
// A short file leaves the rest zero and stops reading, as does a read error
// (which the caller sees through ferror(in)). Neither opens nor closes `in`.
// A matrix whose allocation fails is refused (allocation_failed) before
// anything is read; whether it fits is for the caller to ask the run's
// budget first.
trace_matrix load_trace_matrix(std::FILE* in, int32_t n_traces,
                               int32_t n_samples,
                               const progress_callback& progress = {});

// Reads the next m.n_traces rows from `in` into the rows `m` already holds,
// as load_trace_matrix reads them (a short file or a read error leaves the
// rest zero and stops), and sets m.bytes_read to what arrived. One set of
// rows can so take a file in turns.
void read_trace_rows(std::FILE* in, trace_matrix& m,
                     const progress_callback& progress = {});

#endif  // TRCVERT_TRACE_READER_H_
