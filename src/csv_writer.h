// CSV trace file writer.
//
// One line per trace, samples as unsigned decimal numbers separated by a
// single ',', each line ended by a single '\n': no header, no quoting, no
// spaces. A matrix with no samples gives an empty file.
//
// A csv_writer is made once per CSV, for one row length: it owns the block
// its text is formatted into (allocated as it is made, so that writing never
// needs memory), the formatters chosen for the row length and the stream.
// Matrices written through it, one or many in turn, give the text of their rows
// end to end.
//
// A write-only stream with a descriptor (a file, a pipe, a device) is
// written with write(2) on the descriptor, each block in one call where
// the system takes it whole: no copy into the stream's buffer, no block
// split into a direct write and a buffered tail. A failed write sets the
// stream's error indicator as its own would, and is recorded in the
// writer's failure with its errno, which errno holds too. Other streams (in
// memory, read and write) are written through stdio.
//
// A writer may compress (add_gzip_packer): each block it hands to the
// stream is then deflated into a gzip member of its own first, and the
// stream takes the members (gzip_members.h); its byte counts are then those
// of the members.

#ifndef TRCVERT_CSV_WRITER_H_
#define TRCVERT_CSV_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "gzip_members.h"
#include "rows.h"
#include "run_failure.h"
#include "sample_text.h"

struct progress_counts;

// Size of the blocks handed to the output stream.
constexpr size_t kCsvBlockSize = size_t{1} << 20;

// The formatters for rows of one length.
struct csv_line_format {
  size_t n_samples = 0;
  sample_formatter format = nullptr;
  // For short rows, formatted laid end to end this many at a time; null
  // (and 0) where rows are formatted one by one.
  line_formatter lines = nullptr;
  size_t rows_per_batch = 0;
};

csv_line_format csv_line_format_for(size_t n_samples,
                                    bool vector_allowed = true);

// The room format_csv_lines needs for `n_rows` rows of `n_samples`: the
// longest text of their samples plus the formatters' slack.
size_t csv_lines_bound(size_t n_rows, size_t n_samples);

// Formats the whole lines of rows[0] to rows[n_rows - 1], each of
// f.n_samples samples (at least 1), at `out`, which has csv_lines_bound
// bytes of room; returns the end of the text. Needs nothing but `out`, so
// that several threads may each fill a block of their own.
char* format_csv_lines(char* out, const uint8_t* const* rows, size_t n_rows,
                       const csv_line_format& f);

// Formats samples [first, first + count) of one row of f.n_samples at
// `out`, which has csv_lines_bound(1, count) bytes of room: each sample's
// text and ',', but '\n' after the row's last sample. Returns the end of
// the text; the segments of a row laid end to end are its line.
char* format_csv_segment(char* out, const uint8_t* row, size_t first,
                         size_t count, const csv_line_format& f);

struct csv_writer {
  std::FILE* out = nullptr;
  std::unique_ptr<char[]> block;  // capacity + kSampleTextSlack bytes
  size_t capacity = 0;
  size_t used = 0;  // text in the block, not yet handed to the stream
  csv_line_format lines;
  // Where set, counts the samples whose text the writer formats, and a
  // conversion through the writer the bytes it reads.
  progress_counts* counts = nullptr;
  uint64_t bytes_written = 0;  // bytes handed to the stream
  // The first write that failed, with the errno taken as it failed.
  run_failure failure;
  // Called, where set, after each block is handed to the stream.
  std::function<void(uint64_t bytes_written)> after_block;
  int fd = -1;  // the stream's descriptor, written directly; or -1
  // Where it has a compressor, the text is handed over as gzip members.
  gzip_packer gzip;
  // The bytes the stream may take in all (a .csv.gz kept in memory, whose
  // compressed size is known only as it is made): a member that would go
  // past it is not handed over, and the writer stops as after a failed
  // write, with room_refused set.
  uint64_t room = UINT64_MAX;
  bool room_refused = false;
};

// Writes `size` bytes at `text` to `fd`, on after a short or an interrupted
// write, adding what was written to `written`. Returns 0, or the errno of
// the write that failed (EIO for one that took nothing without saying why).
int write_fully(int fd, const char* text, size_t size, uint64_t& written);

// Makes a writer to `out` for rows of `n_samples`, with blocks of at most
// `block_size` bytes (at least kMaxSampleText). The only step that can fail
// for memory: false, and nothing allocated, when the block cannot be had.
// Neither opens nor closes `out`.
bool make_csv_writer(csv_writer& w, std::FILE* out, int32_t n_samples,
                     size_t block_size = kCsvBlockSize);

// Makes the writer compress: each block of text it hands to the stream
// becomes one gzip member. False, and the writer as it was, when the
// packer's memory cannot be had.
bool add_gzip_packer(csv_writer& w);

// Whether the writer hands over gzip members.
bool writes_gzip(const csv_writer& w);

// Formats the matrix, whose rows have the writer's length, handing each
// full block to the stream. Does nothing once the stream reports an error;
// the caller checks ferror(out) (or the writer's failure) and the result
// of closing it.
void write_trace_csv(csv_writer& w, const trace_matrix& matrix);

// Hands `size` bytes of finished text to the stream, after what the writer
// handed before; false once the stream has failed (csv_writer_failed). The
// block's own text goes this way, and so may whole lines formatted elsewhere,
// once the writer's block is empty: their `samples` are counted as the
// writer's own are.
bool hand_over_csv_text(csv_writer& w, const char* text, size_t size,
                        uint64_t samples = 0);

// The formatters the writer chose for its rows, for text formatted
// elsewhere and handed over.
const csv_line_format& csv_writer_lines(const csv_writer& w);

// Hands `size` bytes of a gzip member compressed elsewhere, of the text
// after what the writer handed before, to the stream of a writer that
// compresses; false once the stream has failed. An empty member (a failed
// compression) fails the stream with EIO. Its text's `samples` are counted
// as the writer counts its own.
bool hand_over_gzip_member(csv_writer& w, const char* member, size_t size,
                           uint64_t samples = 0);

// Hands over one empty gzip member: the whole .csv.gz of an empty CSV, so
// that it is a gzip file all the same.
bool hand_over_empty_member(csv_writer& w);

// Hands over what is left in the block.
void finish_csv_writer(csv_writer& w);

// Whether a write through the writer, or the stream itself, has failed, or
// the writer's room was refused.
bool csv_writer_failed(const csv_writer& w);

// The CSV text so far: what was handed to the stream and what the block
// still holds.
uint64_t csv_text_bytes(const csv_writer& w);

// Bytes the CSV of `matrix` takes: each sample's digits and the ',' or '\n'
// after it.
uint64_t trace_csv_bytes(const trace_matrix& matrix);

#endif  // TRCVERT_CSV_WRITER_H_
