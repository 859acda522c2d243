// CSV trace file writer.
//
// One line per trace, samples as unsigned decimal numbers separated by a
// single ',', each line ended by a single '\n': no header, no quoting, no
// spaces. A matrix with no samples gives an empty file.

#ifndef TRCVERT_CSV_WRITER_H_
#define TRCVERT_CSV_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "progress.h"
#include "trace_matrix.h"

// Size of the blocks handed to the output stream.
constexpr size_t kCsvBlockSize = size_t{1} << 20;

// Writes the whole matrix to `out` in blocks of at most `block_size` bytes
// (at least 4). Stops early once the stream reports an error; the caller
// checks ferror(out) and the result of closing it. Neither opens nor closes
// `out`. Progress is reported in samples written. Returns false, having
// written nothing, when the memory for its block cannot be had.
bool write_trace_csv(std::FILE* out, const trace_matrix& matrix,
                     const progress_callback& progress = {},
                     size_t block_size = kCsvBlockSize);

// Bytes the CSV of `matrix` takes: each sample's digits and the ',' or '\n'
// after it.
uint64_t trace_csv_bytes(const trace_matrix& matrix);

// The least and the most a sample's text takes ("0," and "255,").
constexpr uint64_t kMinSampleText = 2;

#endif  // TRCVERT_CSV_WRITER_H_
