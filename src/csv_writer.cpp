#include "csv_writer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Each sample's decimal text followed by ',' packed into one table entry:
// the text, padded to 4 bytes, in the low 32 bits (in memory order once
// stored) and its length above them. One load, one fixed 4-byte store and
// one add a sample; no branch per digit.
using sample_text = uint64_t;

constexpr sample_text pack_sample_text(const char (&text)[4], uint64_t size) {
  uint64_t word = 0;
  for (int k = 0; k < 4; ++k) {
    int shift =
        std::endian::native == std::endian::little ? 8 * k : 8 * (3 - k);
    word |= uint64_t{static_cast<unsigned char>(text[k])} << shift;
  }
  return word | size << 32;
}

constexpr std::array<sample_text, 256> make_sample_text_table() {
  std::array<sample_text, 256> table{};
  for (int v = 0; v < 256; ++v) {
    char text[4] = {};
    int n = 0;
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
    text[n++] = ',';
    table[v] = pack_sample_text(text, static_cast<uint64_t>(n));
  }
  return table;
}

constexpr std::array<sample_text, 256> kSampleText = make_sample_text_table();
constexpr size_t kMaxSampleText = 4;

inline char* put_sample(char* out, uint8_t v) {
  const sample_text entry = kSampleText[v];
  const auto text = static_cast<uint32_t>(entry);
  std::memcpy(out, &text, kMaxSampleText);
  return out + (entry >> 32);
}

// Formats `count` samples at `out`, which has room for 4 bytes a sample;
// returns the end of what was written.
char* format_samples(char* out, const uint8_t* samples, size_t count) {
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    out = put_sample(out, samples[k]);
    out = put_sample(out, samples[k + 1]);
    out = put_sample(out, samples[k + 2]);
    out = put_sample(out, samples[k + 3]);
    out = put_sample(out, samples[k + 4]);
    out = put_sample(out, samples[k + 5]);
    out = put_sample(out, samples[k + 6]);
    out = put_sample(out, samples[k + 7]);
  }
  for (; k < count; ++k) out = put_sample(out, samples[k]);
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

bool write_trace_csv(std::FILE* out, const trace_matrix& matrix,
                     const progress_callback& progress, size_t block_size) {
  if (matrix.rows == nullptr || matrix.n_traces <= 0 || matrix.n_samples <= 0)
    return true;
  if (block_size < kMaxSampleText) block_size = kMaxSampleText;
  csv_block b{out, std::unique_ptr<char[]>(new (std::nothrow) char[block_size]),
              block_size};
  if (b.data == nullptr) return false;
  const auto n = static_cast<size_t>(matrix.n_samples);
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
