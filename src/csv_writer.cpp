#include "csv_writer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Each sample's decimal text followed by ',', padded to 4 bytes, so that
// every sample is one fixed 4-byte copy and an advance by its length.
struct sample_text_table {
  std::array<std::array<char, 4>, 256> text{};
  std::array<uint8_t, 256> size{};
};

constexpr sample_text_table make_sample_text_table() {
  sample_text_table t;
  for (int v = 0; v < 256; ++v) {
    char digits[3] = {};
    int n = 0;
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    for (int k = 0; k < n; ++k) t.text[v][k] = digits[k];
    t.text[v][n] = ',';
    t.size[v] = static_cast<uint8_t>(n + 1);
  }
  return t;
}

constexpr sample_text_table kSampleText = make_sample_text_table();
constexpr size_t kMaxSampleText = 4;

// Report progress about every this many samples, not on every row.
constexpr uint64_t kProgressStep = 4u << 20;

// Formats `count` samples at `out`; returns the end of what was written.
char* format_samples(char* out, const uint8_t* samples, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const uint8_t v = samples[k];
    std::memcpy(out, kSampleText.text[v].data(), kMaxSampleText);
    out += kSampleText.size[v];
  }
  return out;
}

struct csv_block {
  std::FILE* out;
  std::unique_ptr<char[]> data;
  size_t capacity;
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
    char* end = format_samples(b.data.get() + b.used, row + done, count);
    b.used = static_cast<size_t>(end - b.data.get());
    done += count;
  }
  // The last sample's ',' is still in the block: it becomes the line end.
  b.data[b.used - 1] = '\n';
  return true;
}

}  // namespace

void write_trace_csv(std::FILE* out, const trace_matrix& matrix,
                     const progress_callback& progress, size_t block_size) {
  if (matrix.rows == nullptr || matrix.n_traces <= 0 || matrix.n_samples <= 0)
    return;
  if (block_size < kMaxSampleText) block_size = kMaxSampleText;
  csv_block b{out, std::unique_ptr<char[]>(new char[block_size]), block_size};
  const auto n = static_cast<size_t>(matrix.n_samples);
  uint64_t samples_done = 0;
  uint64_t next_report = kProgressStep;
  for (int32_t i = 0; i < matrix.n_traces; ++i) {
    if (!write_row(b, matrix.rows[i], n)) return;
    samples_done += n;
    if (progress && samples_done >= next_report) {
      progress(samples_done);
      next_report = samples_done + kProgressStep;
    }
  }
  flush_block(b);
  if (progress) progress(samples_done);
}
