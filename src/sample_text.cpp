#include "sample_text.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TRCVERT_HAVE_AVX2_FORMATTER 1
#endif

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

inline char* put_sample(char* out, uint8_t v) {
  const sample_text entry = kSampleText[v];
  const auto text = static_cast<uint32_t>(entry);
  std::memcpy(out, &text, kMaxSampleText);
  return out + (entry >> 32);
}

bool g_vector_allowed = true;

#ifdef TRCVERT_HAVE_AVX2_FORMATTER

// Four samples' texts, each as 4 bytes "htd," with its leading zero digits
// still in front, are packed by one byte shuffle chosen by how many leading
// bytes each sample skips (0, 1 or 2): 3^4 = 81 shuffles, indexed by
// s0 + 3 s1 + 9 s2 + 27 s3.
struct group_shuffle {
  alignas(16) uint8_t mask[16];
  uint32_t size;
};

constexpr std::array<group_shuffle, 81> make_group_shuffles() {
  std::array<group_shuffle, 81> table{};
  for (int index = 0; index < 81; ++index) {
    group_shuffle g{};
    int n = 0;
    for (int k = 0, rest = index; k < 4; ++k, rest /= 3) {
      for (int b = rest % 3; b < 4; ++b)
        g.mask[n++] = static_cast<uint8_t>(4 * k + b);
    }
    g.size = static_cast<uint32_t>(n);
    for (; n < 16; ++n) g.mask[n] = 0x80;  // zero: written over later
    table[index] = g;
  }
  return table;
}

constexpr std::array<group_shuffle, 81> kGroupShuffle = make_group_shuffles();

__attribute__((target("avx2"))) inline char* put_group(char* out, __m128i words,
                                                       uint32_t index) {
  const group_shuffle& g = kGroupShuffle[index];
  __m128i packed = _mm_shuffle_epi8(
      words, _mm_load_si128(reinterpret_cast<const __m128i*>(g.mask)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  return out + g.size;
}

// 32 samples: digits by multiplying with reciprocals (exact for 0-255),
// interleaved into 4-byte texts, then packed four samples at a time.
__attribute__((target("avx2"))) char* format_32(char* out,
                                                const uint8_t* samples) {
  const __m256i v =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples));
  const __m256i zero = _mm256_setzero_si256();
  // Within each 128-bit lane: bytes 0-7 and 8-15 as 16-bit numbers; the
  // packs below put them back in order.
  const __m256i lo = _mm256_unpacklo_epi8(v, zero);
  const __m256i hi = _mm256_unpackhi_epi8(v, zero);
  const __m256i ten = _mm256_set1_epi16(10);
  const __m256i tens_lo = _mm256_mulhi_epu16(lo, _mm256_set1_epi16(6554));
  const __m256i tens_hi = _mm256_mulhi_epu16(hi, _mm256_set1_epi16(6554));
  const __m256i hund_lo = _mm256_mulhi_epu16(lo, _mm256_set1_epi16(656));
  const __m256i hund_hi = _mm256_mulhi_epu16(hi, _mm256_set1_epi16(656));
  const __m256i ones = _mm256_packus_epi16(
      _mm256_sub_epi16(lo, _mm256_mullo_epi16(tens_lo, ten)),
      _mm256_sub_epi16(hi, _mm256_mullo_epi16(tens_hi, ten)));
  const __m256i tens = _mm256_packus_epi16(
      _mm256_sub_epi16(tens_lo, _mm256_mullo_epi16(hund_lo, ten)),
      _mm256_sub_epi16(tens_hi, _mm256_mullo_epi16(hund_hi, ten)));
  const __m256i hundreds = _mm256_packus_epi16(hund_lo, hund_hi);

  const __m256i digit0 = _mm256_set1_epi8('0');
  const __m256i h = _mm256_add_epi8(hundreds, digit0);
  const __m256i t = _mm256_add_epi8(tens, digit0);
  const __m256i o = _mm256_add_epi8(ones, digit0);
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i ht_lo = _mm256_unpacklo_epi8(h, t);
  const __m256i ht_hi = _mm256_unpackhi_epi8(h, t);
  const __m256i oc_lo = _mm256_unpacklo_epi8(o, comma);
  const __m256i oc_hi = _mm256_unpackhi_epi8(o, comma);
  // Lane 0 holds samples 0-15, lane 1 samples 16-31, four to a register.
  const __m256i w0 = _mm256_unpacklo_epi16(ht_lo, oc_lo);
  const __m256i w1 = _mm256_unpackhi_epi16(ht_lo, oc_lo);
  const __m256i w2 = _mm256_unpacklo_epi16(ht_hi, oc_hi);
  const __m256i w3 = _mm256_unpackhi_epi16(ht_hi, oc_hi);

  // Leading bytes to skip: 1 below 100, 2 below 10; then the shuffle index
  // of each group of four samples.
  const __m256i below10 =
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(9)), v);
  const __m256i below100 =
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(99)), v);
  const __m256i skip =
      _mm256_sub_epi8(_mm256_sub_epi8(zero, below10), below100);
  const __m256i index = _mm256_madd_epi16(
      _mm256_maddubs_epi16(skip, _mm256_set1_epi32(0x1b090301)),
      _mm256_set1_epi16(1));
  alignas(32) uint32_t group[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(group), index);

  out = put_group(out, _mm256_castsi256_si128(w0), group[0]);
  out = put_group(out, _mm256_castsi256_si128(w1), group[1]);
  out = put_group(out, _mm256_castsi256_si128(w2), group[2]);
  out = put_group(out, _mm256_castsi256_si128(w3), group[3]);
  out = put_group(out, _mm256_extracti128_si256(w0, 1), group[4]);
  out = put_group(out, _mm256_extracti128_si256(w1, 1), group[5]);
  out = put_group(out, _mm256_extracti128_si256(w2, 1), group[6]);
  out = put_group(out, _mm256_extracti128_si256(w3, 1), group[7]);
  return out;
}

__attribute__((target("avx2"))) char* format_samples_avx2(
    char* out, const uint8_t* samples, size_t count) {
  size_t k = 0;
  for (; k + 32 <= count; k += 32) out = format_32(out, samples + k);
  return format_samples_portable(out, samples + k, count - k);
}

#endif  // TRCVERT_HAVE_AVX2_FORMATTER

}  // namespace

char* format_samples_portable(char* out, const uint8_t* samples, size_t count) {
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

sample_formatter vector_sample_formatter() {
#ifdef TRCVERT_HAVE_AVX2_FORMATTER
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) return format_samples_avx2;
#endif
  return nullptr;
}

sample_formatter sample_formatter_for(size_t n_samples) {
  sample_formatter vector = vector_sample_formatter();
  if (g_vector_allowed && vector != nullptr && n_samples >= kVectorMinSamples)
    return vector;
  return format_samples_portable;
}

void allow_vector_formatting(bool allowed) { g_vector_allowed = allowed; }
