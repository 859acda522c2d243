#include "csv_writer.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "csv_writer_test_seams.h"
#include "progress_counts.h"
#include "short_copy.h"

namespace {

// Short rows are copied end to end, this many samples at most, and
// formatted as one run.
static_assert(kVectorMinSamples - 1 <= kMaxShortCopy);
constexpr size_t kLineBatchSamples = 4096;

// Formats `count` short rows through `stage`, laid end to end.
char* format_batch(char* out, const uint8_t* const* rows, size_t count,
                   const csv_line_format& f, uint8_t* stage) {
  const size_t n = f.n_samples;
  for (size_t r = 0; r < count; ++r) copy_short(stage + r * n, rows[r], n);
  return f.lines(out, stage, count, n);
}

// Hands the block to the stream; false once the stream has failed.
bool flush_block(csv_writer& w) {
  const size_t used = std::exchange(w.used, 0);
  return hand_over_csv_text(w, w.block.get(), used);
}

// Formats a row whose text may not fit in an empty block, flushing whenever
// the block cannot take another sample.
bool write_long_row(csv_writer& w, const uint8_t* row) {
  const size_t n = w.lines.n_samples;
  size_t done = 0;
  while (done < n) {
    size_t room = (w.capacity - w.used) / kMaxSampleText;
    if (room == 0) {
      if (!flush_block(w)) return false;
      continue;
    }
    size_t count = n - done < room ? n - done : room;
    char* end = w.lines.format(w.block.get() + w.used, row + done, count);
    w.used = static_cast<size_t>(end - w.block.get());
    done += count;
  }
  // The last sample's ',' is still in the block: it becomes the line end.
  w.block[w.used - 1] = '\n';
  return true;
}

// The descriptor of a write-only stream, which the writer may write past
// the stream, once what the stream holds is flushed; -1 for other streams.
int direct_descriptor(std::FILE* out) {
  if (out == nullptr || __freadable(out) != 0) return -1;
  const int fd = fileno(out);
  if (fd < 0 || std::fflush(out) != 0) return -1;
  return fd;
}

// Sets the error indicator of the write-only stream after its descriptor's
// write failed with `error`: a read from such a stream fails and sets it,
// without reading or writing. errno is the write's again after.
void mark_stream_failed(std::FILE* out, int error) {
  (void)std::fgetc(out);
  errno = error;
}

// Writes through the stream: its error, with errno as the failed call left
// it, is the writer's.
void write_through_stream(csv_writer& w, const char* text, size_t size) {
  errno = 0;
  w.bytes_written += std::fwrite(text, 1, size, w.out);
  if (std::ferror(w.out) != 0)
    record_failure(w.failure, failure_of(failure_kind::write_failed,
                                         errno != 0 ? errno : EIO));
}

void count_samples(const csv_writer& w, uint64_t samples) {
  if (w.counts != nullptr) count_progress(w.counts->samples_written, samples);
}

}  // namespace

csv_line_format csv_line_format_for(size_t n_samples, bool vector_allowed) {
  csv_line_format f;
  f.n_samples = n_samples;
  f.format = sample_formatter_for(n_samples, vector_allowed);
  f.lines =
      n_samples > 0 ? line_formatter_for(n_samples, vector_allowed) : nullptr;
  if (f.lines != nullptr) f.rows_per_batch = kLineBatchSamples / n_samples;
  if (f.rows_per_batch == 0) f.lines = nullptr;
  return f;
}

size_t csv_lines_bound(size_t n_rows, size_t n_samples) {
  return n_rows * n_samples * kMaxSampleText + kSampleTextSlack;
}

char* format_csv_lines(char* out, const uint8_t* const* rows, size_t n_rows,
                       const csv_line_format& f) {
  if (f.lines != nullptr) {
    uint8_t stage[kLineBatchSamples];
    for (size_t r = 0; r < n_rows; r += f.rows_per_batch) {
      const size_t count =
          n_rows - r < f.rows_per_batch ? n_rows - r : f.rows_per_batch;
      out = format_batch(out, rows + r, count, f, stage);
    }
    return out;
  }
  for (size_t r = 0; r < n_rows; ++r) {
    out = f.format(out, rows[r], f.n_samples);
    // The last sample's ',' becomes the line end.
    out[-1] = '\n';
  }
  return out;
}

char* format_csv_segment(char* out, const uint8_t* row, size_t first,
                         size_t count, const csv_line_format& f) {
  char* end = f.format(out, row + first, count);
  // The row's last sample's ',' becomes the line end.
  if (first + count == f.n_samples) end[-1] = '\n';
  return end;
}

bool make_csv_writer(csv_writer& w, std::FILE* out, int32_t n_samples,
                     size_t block_size) {
  if (block_size < kMaxSampleText) block_size = kMaxSampleText;
  w = csv_writer{};
  w.block.reset(new (std::nothrow) char[block_size + kSampleTextSlack]);
  if (w.block == nullptr) return false;
  w.out = out;
  w.fd = direct_descriptor(out);
  w.capacity = block_size;
  w.lines =
      csv_line_format_for(n_samples > 0 ? static_cast<size_t>(n_samples) : 0);
  return true;
}

void write_trace_csv(csv_writer& w, const trace_matrix& matrix) {
  if (matrix.rows == nullptr || matrix.n_traces <= 0 || matrix.n_samples <= 0 ||
      csv_writer_failed(w))
    return;
  const size_t n = w.lines.n_samples;
  const size_t line_text = n * kMaxSampleText;
  const auto n_traces = static_cast<size_t>(matrix.n_traces);
  size_t i = 0;
  while (i < n_traces) {
    if (line_text > w.capacity) {
      if (!write_long_row(w, matrix.rows[i])) return;
      ++i;
      count_samples(w, n);
      continue;
    }
    const size_t fitting = (w.capacity - w.used) / line_text;
    if (fitting == 0) {
      if (!flush_block(w)) return;
      continue;
    }
    const size_t count = n_traces - i < fitting ? n_traces - i : fitting;
    char* end = format_csv_lines(w.block.get() + w.used, matrix.rows + i, count,
                                 w.lines);
    w.used = static_cast<size_t>(end - w.block.get());
    i += count;
    count_samples(w, count * n);
  }
}

int write_fully(int fd, const char* text, size_t size, uint64_t& written) {
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    const auto done = static_cast<size_t>(n);
    written += done;
    text += done;
    size -= done;
  }
  return 0;
}

namespace {

// Hands `size` bytes to the stream as they are: text, or members.
bool hand_over_bytes(csv_writer& w, const char* text, size_t size) {
  if (size > 0 && !failed(w.failure)) {
    if (w.fd < 0) {
      write_through_stream(w, text, size);
    } else if (const int error = write_fully(w.fd, text, size, w.bytes_written);
               error != 0) {
      w.failure = failure_of(failure_kind::write_failed, error);
      mark_stream_failed(w.out, error);
    }
    if (w.after_block) w.after_block(w.bytes_written);
  }
  return !csv_writer_failed(w);
}

}  // namespace

bool add_gzip_packer(csv_writer& w) {
  return make_gzip_packer(w.gzip, w.capacity + kSampleTextSlack);
}

bool writes_gzip(const csv_writer& w) { return w.gzip.compressor != nullptr; }

bool hand_over_csv_text(csv_writer& w, const char* text, size_t size,
                        uint64_t samples) {
  if (size == 0 || !writes_gzip(w)) {
    const bool handed = hand_over_bytes(w, text, size);
    count_samples(w, samples);
    return handed;
  }
  return hand_over_gzip_member(w, w.gzip.member.get(),
                               pack_gzip_member(w.gzip, text, size), samples);
}

bool hand_over_empty_member(csv_writer& w) {
  char none = 0;
  return hand_over_gzip_member(w, w.gzip.member.get(),
                               pack_gzip_member(w.gzip, &none, 0));
}

bool hand_over_gzip_member(csv_writer& w, const char* member, size_t size,
                           uint64_t samples) {
  // No member is empty: none is a compression that failed, never text to
  // leave out in silence.
  if (size == 0 && !failed(w.failure)) {
    w.failure = failure_of(failure_kind::write_failed, EIO);
    if (w.fd >= 0) mark_stream_failed(w.out, EIO);
  }
  count_samples(w, samples);
  if (size > w.room || w.bytes_written > w.room - size) w.room_refused = true;
  if (w.room_refused) return false;
  return hand_over_bytes(w, member, size);
}

const csv_line_format& csv_writer_lines(const csv_writer& w) { return w.lines; }

void finish_csv_writer(csv_writer& w) {
  if (w.block != nullptr) flush_block(w);
}

bool csv_writer_failed(const csv_writer& w) {
  return failed(w.failure) || w.room_refused || std::ferror(w.out) != 0;
}

uint64_t csv_text_bytes(const csv_writer& w) {
  return w.bytes_written + w.used;
}

bool write_whole_trace_csv(std::FILE* out, const trace_matrix& matrix,
                           progress_counts* counts, size_t block_size,
                           bool vector_allowed) {
  if (matrix.rows == nullptr ||
      trace_matrix_bytes(matrix.n_traces, matrix.n_samples) == 0)
    return true;
  csv_writer w;
  if (!make_csv_writer(w, out, matrix.n_samples, block_size)) return false;
  w.counts = counts;
  if (!vector_allowed) w.lines = csv_line_format_for(w.lines.n_samples, false);
  write_trace_csv(w, matrix);
  finish_csv_writer(w);
  return true;
}

uint64_t trace_csv_bytes(const trace_matrix& matrix) {
  if (matrix.rows == nullptr || matrix.n_traces <= 0 || matrix.n_samples <= 0)
    return 0;
  const auto n = static_cast<size_t>(matrix.n_samples);
  uint64_t bytes = 0;
  for (int32_t i = 0; i < matrix.n_traces; ++i)
    bytes += samples_text_bytes(matrix.rows[i], n);
  return bytes;
}
