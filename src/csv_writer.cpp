#include "csv_writer.h"

#include <cstdint>
#include <memory>
#include <new>

#include "sample_text.h"

namespace {

struct csv_block {
  std::FILE* out;
  std::unique_ptr<char[]> data;  // capacity + kSampleTextSlack bytes
  size_t capacity;
  sample_formatter format;
  size_t used = 0;
};

// Hands the block to the stream; false once the stream has failed.
bool flush_block(csv_block& b) {
  if (b.used > 0) std::fwrite(b.data.get(), 1, b.used, b.out);
  b.used = 0;
  return std::ferror(b.out) == 0;
}

// Formats one row, flushing whenever the block cannot take another sample.
bool write_row(csv_block& b, const uint8_t* row, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t room = (b.capacity - b.used) / kMaxSampleText;
    if (room == 0) {
      if (!flush_block(b)) return false;
      continue;
    }
    size_t count = n - done < room ? n - done : room;
    char* end = b.format(b.data.get() + b.used, row + done, count);
    b.used = static_cast<size_t>(end - b.data.get());
    done += count;
  }
  // The last sample's ',' is still in the block: it becomes the line end.
  b.data[b.used - 1] = '\n';
  return true;
}

}  // namespace

bool write_trace_csv(std::FILE* out, const trace_matrix& matrix,
                     const progress_callback& progress, size_t block_size) {
  if (matrix.rows == nullptr || matrix.n_traces <= 0 || matrix.n_samples <= 0)
    return true;
  if (block_size < kMaxSampleText) block_size = kMaxSampleText;
  const auto n = static_cast<size_t>(matrix.n_samples);
  csv_block b{out,
              std::unique_ptr<char[]>(
                  new (std::nothrow) char[block_size + kSampleTextSlack]),
              block_size, sample_formatter_for(n)};
  if (b.data == nullptr) return false;
  uint64_t samples_done = 0;
  uint64_t next_report = kProgressStep;
  for (int32_t i = 0; i < matrix.n_traces; ++i) {
    if (!write_row(b, matrix.rows[i], n)) return true;
    samples_done += n;
    step_progress(progress, samples_done, next_report);
  }
  flush_block(b);
  if (progress) progress(samples_done);
  return true;
}
