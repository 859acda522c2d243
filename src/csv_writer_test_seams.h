// What only the tests, benchmarks and fuzzers call of the CSV writer
// (csv_writer.h): one matrix written whole through a writer of its own,
// where the programs write through the conversion's writer. Defined in
// csv_writer.cpp.

#ifndef TRCVERT_CSV_WRITER_TEST_SEAMS_H_
#define TRCVERT_CSV_WRITER_TEST_SEAMS_H_

#include <cstddef>
#include <cstdio>

#include "csv_writer.h"

// One matrix as a whole CSV: makes a writer, writes and finishes. False,
// having written nothing, when the block cannot be had. Without
// `vector_allowed`, the table formatter alone, as on a processor without
// the vector ones.
bool write_whole_trace_csv(std::FILE* out, const trace_matrix& matrix,
                           progress_counts* counts = nullptr,
                           size_t block_size = kCsvBlockSize,
                           bool vector_allowed = true);

#endif  // TRCVERT_CSV_WRITER_TEST_SEAMS_H_
