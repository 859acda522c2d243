#include "csv_writer.h"

#include <cstdint>
#include <memory>
#include <new>

#include "sample_text.h"
#include "short_copy.h"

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

// Short rows are copied end to end, this many samples at most, and
// formatted as one run.
static_assert(kVectorMinSamples - 1 <= kMaxShortCopy);
constexpr size_t kLineBatchSamples = 4096;

// Rows in one batch: as many as the staging area holds and whose text fits
// in an empty block; 0 when not even one row's does.
size_t rows_per_batch(size_t n, size_t block_size) {
  size_t by_stage = kLineBatchSamples / n;
  size_t by_block = block_size / (n * kMaxSampleText);
  return by_stage < by_block ? by_stage : by_block;
}

// Formats `count` rows of `n` samples as one run through `stage`, flushing
// the block first when it cannot take their longest text.
bool write_lines(csv_block& b, uint8_t* const* rows, size_t count, size_t n,
                 uint8_t* stage, line_formatter lines) {
  if (b.capacity - b.used < count * n * kMaxSampleText && !flush_block(b))
    return false;
  for (size_t r = 0; r < count; ++r) copy_short(stage + r * n, rows[r], n);
  char* end = lines(b.data.get() + b.used, stage, count, n);
  b.used = static_cast<size_t>(end - b.data.get());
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
  int32_t i = 0;
  const line_formatter lines = line_formatter_for(n);
  const size_t batch = lines != nullptr ? rows_per_batch(n, block_size) : 0;
  if (batch > 0) {
    uint8_t stage[kLineBatchSamples];
    for (; static_cast<size_t>(matrix.n_traces - i) >= batch;
         i += static_cast<int32_t>(batch)) {
      if (!write_lines(b, matrix.rows + i, batch, n, stage, lines)) return true;
      samples_done += batch * n;
      step_progress(progress, samples_done, next_report);
    }
  }
  // Long rows one by one, and what is left of short ones.
  for (; i < matrix.n_traces; ++i) {
    if (!write_row(b, matrix.rows[i], n)) return true;
    samples_done += n;
    step_progress(progress, samples_done, next_report);
  }
  flush_block(b);
  if (progress) progress(samples_done);
  return true;
}

uint64_t trace_csv_bytes(const trace_matrix& matrix) {
  if (matrix.rows == nullptr || matrix.n_traces <= 0 || matrix.n_samples <= 0)
    return 0;
  const auto n = static_cast<size_t>(matrix.n_samples);
  uint64_t bytes = 0;
  for (int32_t i = 0; i < matrix.n_traces; ++i) {
    // Two bytes a sample, one more from 10 and another from 100: counted in
    // a form the compiler turns into vector compares.
    const uint8_t* row = matrix.rows[i];
    uint64_t extra = 0;
    for (size_t j = 0; j < n; ++j)
      extra += static_cast<uint64_t>(row[j] >= 10) + (row[j] >= 100);
    bytes += kMinSampleText * n + extra;
  }
  return bytes;
}
