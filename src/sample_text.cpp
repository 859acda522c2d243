#include "sample_text.h"

#include <algorithm>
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

// `count` samples of rows of n_samples laid end to end, the first at place
// `place` of its row; each row's last sample ends its line.
char* format_lines_from(char* out, const uint8_t* samples, size_t count,
                        size_t place, size_t n_samples) {
  for (size_t k = 0; k < count; ++k) {
    out = put_sample(out, samples[k]);
    if (++place == n_samples) {
      out[-1] = '\n';
      place = 0;
    }
  }
  return out;
}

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

static_assert(sizeof(group_shuffle) == 32);

// The entry `offset` bytes into the table: the vector code computes each
// group's offset, 32 times its index, along with the index itself.
inline const group_shuffle& shuffle_at(uint32_t offset) {
  return *reinterpret_cast<const group_shuffle*>(
      reinterpret_cast<const char*>(kGroupShuffle.data()) + offset);
}

// Two groups' shuffles side by side, one in each 128-bit lane.
__attribute__((target("avx2"))) inline __m256i two_shuffles(uint32_t first,
                                                            uint32_t second) {
  return _mm256_loadu2_m128i(
      reinterpret_cast<const __m128i*>(shuffle_at(second).mask),
      reinterpret_cast<const __m128i*>(shuffle_at(first).mask));
}

struct text_constants {
  __m256i tenth, hundredth, minus_ten, minus_2559, ht_zero, oc_zero, line_end;
};

// Added to a sample's "o" "," word, turns its ',' into '\n'.
constexpr int16_t kLineEndDelta = ('\n' - ',') * 256;

__attribute__((target("avx2"))) inline text_constants make_text_constants() {
  text_constants c{_mm256_set1_epi16(6554),         _mm256_set1_epi16(656),
                   _mm256_set1_epi16(-10),          _mm256_set1_epi16(-2559),
                   _mm256_set1_epi16(0x3030),       _mm256_set1_epi16(0x2c30),
                   _mm256_set1_epi16(kLineEndDelta)};
  // Hidden from the compiler so that the two products stay one
  // multiplication each instead of becoming shifts and adds.
  __asm__("" : "+x"(c.minus_ten), "+x"(c.minus_2559));
  return c;
}

// 16 samples as 4-byte texts "htd," with their leading zeros. Each sample x
// is widened to 16 bits (lane 0 holds samples 0-7, lane 1 samples 8-15);
// q = x / 10 and h = x / 100 come from multiplying with reciprocals (exact
// for 0-255). "h" "t" is one 16-bit word, h + 256 (q - 10 h), and "o" ","
// another, x - 10 q, each plus its '0' (and ','). Interleaved, `lo` holds
// the texts of samples 0-3 and 8-11, `hi` those of 4-7 and 12-15. With
// kLines, the samples whose byte in `ends` is set end a line: '\n' instead
// of ','.
template <bool kLines>
__attribute__((target("avx2"))) inline void texts_16(const uint8_t* samples,
                                                     const text_constants& c,
                                                     __m128i ends, __m256i& lo,
                                                     __m256i& hi) {
  const __m256i x = _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples)));
  const __m256i q = _mm256_mulhi_epu16(x, c.tenth);
  const __m256i h = _mm256_mulhi_epu16(x, c.hundredth);
  const __m256i ht =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(q, 8), c.ht_zero),
                       _mm256_mullo_epi16(h, c.minus_2559));
  __m256i oc = _mm256_add_epi16(_mm256_add_epi16(x, c.oc_zero),
                                _mm256_mullo_epi16(q, c.minus_ten));
  if constexpr (kLines) {
    oc = _mm256_add_epi16(
        oc, _mm256_and_si256(_mm256_cvtepi8_epi16(ends), c.line_end));
  } else {
    (void)ends;
  }
  lo = _mm256_unpacklo_epi16(ht, oc);
  hi = _mm256_unpackhi_epi16(ht, oc);
}

// Packs and stores the four groups of texts_16, whose table offsets are
// `offset[0..3]`: one shuffle packs groups 0 and 2, another 1 and 3.
__attribute__((target("avx2"))) inline char* put_16(char* out, __m256i lo,
                                                    __m256i hi,
                                                    const uint32_t* offset) {
  const __m256i even =
      _mm256_shuffle_epi8(lo, two_shuffles(offset[0], offset[2]));
  const __m256i odd =
      _mm256_shuffle_epi8(hi, two_shuffles(offset[1], offset[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_castsi256_si128(even));
  out += shuffle_at(offset[0]).size;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_castsi256_si128(odd));
  out += shuffle_at(offset[1]).size;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_extracti128_si256(even, 1));
  out += shuffle_at(offset[2]).size;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_extracti128_si256(odd, 1));
  return out + shuffle_at(offset[3]).size;
}

// 32 samples: the leading bytes each skips (1 below 100, 2 below 10) give
// every group of four its table offset, 32 (s0 + 3 s1 + 9 s2 + 27 s3); then
// two steps of 16. With kLines, the samples whose byte in `ends` is set end
// a line.
template <bool kLines>
__attribute__((target("avx2"))) inline char* format_32(
    char* out, const uint8_t* samples, const text_constants& c,
    __m256i ends = __m256i{}) {
  const __m256i v =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples));
  const __m256i below10 =
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(9)), v);
  const __m256i below100 =
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(99)), v);
  const __m256i skip = _mm256_sub_epi8(
      _mm256_sub_epi8(_mm256_setzero_si256(), below10), below100);
  const __m256i offsets = _mm256_madd_epi16(
      _mm256_maddubs_epi16(skip, _mm256_set1_epi32(0x1b090301)),
      _mm256_set1_epi16(32));
  alignas(32) uint32_t offset[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offset), offsets);
  __m256i lo;
  __m256i hi;
  texts_16<kLines>(samples, c, _mm256_castsi256_si128(ends), lo, hi);
  out = put_16(out, lo, hi, offset);
  texts_16<kLines>(samples + 16, c, _mm256_extracti128_si256(ends, 1), lo, hi);
  return put_16(out, lo, hi, offset + 4);
}

__attribute__((target("avx2"))) char* format_samples_avx2(
    char* out, const uint8_t* samples, size_t count) {
  const text_constants c = make_text_constants();
  size_t k = 0;
  for (; k + 32 <= count; k += 32) out = format_32<false>(out, samples + k, c);
  return format_samples_portable(out, samples + k, count - k);
}

// Rows of n_samples (1 to 63) laid end to end, 32 samples a step. Each
// lane's place in its row moves on by 32 mod n_samples a step; the lanes at
// a row's last place end a line.
__attribute__((target("avx2"))) char* format_lines_avx2(char* out,
                                                        const uint8_t* samples,
                                                        size_t n_rows,
                                                        size_t n_samples) {
  const size_t total = n_rows * n_samples;
  const text_constants c = make_text_constants();
  alignas(32) uint8_t first_place[32];
  for (size_t j = 0; j < 32; ++j)
    first_place[j] = static_cast<uint8_t>(j % n_samples);
  __m256i place =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(first_place));
  const auto width = static_cast<char>(n_samples);
  const __m256i last = _mm256_set1_epi8(static_cast<char>(width - 1));
  const __m256i step = _mm256_set1_epi8(static_cast<char>(32 % n_samples));
  size_t k = 0;
  for (; k + 32 <= total; k += 32) {
    out = format_32<true>(out, samples + k, c, _mm256_cmpeq_epi8(place, last));
    // Places stay below 2 n_samples < 128: a signed compare is enough.
    place = _mm256_add_epi8(place, step);
    place =
        _mm256_sub_epi8(place, _mm256_and_si256(_mm256_cmpgt_epi8(place, last),
                                                _mm256_set1_epi8(width)));
  }
  return format_lines_from(out, samples + k, total - k, k % n_samples,
                           n_samples);
}

// 16 samples a step: each sample's text "htd," in a 32-bit lane, made as
// in texts_16, and the bytes it keeps (the hundreds from 100, the tens from
// 10, the units and ',' always) packed together by one byte compress
// (AVX-512 VBMI2) and stored as 64 bytes, of which the kept ones count.
constexpr uint32_t kKeepFrom = 100 | 10 << 8;  // least value keeping each byte
// All 16 lanes: the masked forms of two intrinsics, as g++ 12's unmasked
// ones warn of an undefined operand.
constexpr __mmask16 kAllLanes = 0xffff;

__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) char*
format_samples_avx512(char* out, const uint8_t* samples, size_t count) {
  const __m512i tenth = _mm512_set1_epi32(6554);
  const __m512i hundredth = _mm512_set1_epi32(656);
  const __m512i minus_2559 = _mm512_set1_epi32(0xffff & -2559);
  const __m512i minus_ten = _mm512_set1_epi32(0xffff & -10);
  const __m512i ht_zero = _mm512_set1_epi32(0x3030);
  const __m512i oc_zero = _mm512_set1_epi32(0x2c30);
  // The sample's byte copied into the two bytes whose keeping depends on it.
  const __m512i value_twice =
      _mm512_set4_epi32(0x80800c0c, 0x80800808, 0x80800404, 0x80800000);
  const __m512i keep_from = _mm512_set1_epi32(kKeepFrom);
  size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m512i x = _mm512_maskz_cvtepu8_epi32(
        kAllLanes,
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k)));
    const __m512i q = _mm512_mulhi_epu16(x, tenth);
    const __m512i h = _mm512_mulhi_epu16(x, hundredth);
    const __m512i ht =
        _mm512_add_epi16(_mm512_add_epi16(_mm512_slli_epi16(q, 8), ht_zero),
                         _mm512_mullo_epi16(h, minus_2559));
    const __m512i oc = _mm512_add_epi16(_mm512_add_epi16(x, oc_zero),
                                        _mm512_mullo_epi16(q, minus_ten));
    const __m512i text =
        _mm512_or_si512(ht, _mm512_maskz_slli_epi32(kAllLanes, oc, 16));
    const __mmask64 keep =
        _mm512_cmpge_epu8_mask(_mm512_shuffle_epi8(x, value_twice), keep_from);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
    out += __builtin_popcountll(keep);
  }
  _mm256_zeroupper();  // the rest is scalar code, maybe SSE
  return format_samples_portable(out, samples + k, count - k);
}

#endif  // TRCVERT_HAVE_AVX2_FORMATTER

}  // namespace

uint64_t samples_text_bytes(const uint8_t* samples, size_t count) {
  // Two bytes a sample, one more from 10 and another from 100: counted in
  // runs whose sum fits 32 bits, in a form the compiler turns into vector
  // compares.
  constexpr size_t kRun = size_t{1} << 16;
  uint64_t bytes = uint64_t{kMinSampleText} * count;
  for (size_t at = 0; at < count; at += kRun) {
    const size_t end = std::min(count, at + kRun);
    uint32_t extra = 0;
    for (size_t i = at; i < end; ++i)
      extra += static_cast<uint32_t>(samples[i] >= 10) + (samples[i] >= 100);
    bytes += extra;
  }
  return bytes;
}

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

sample_formatter avx2_sample_formatter() {
#ifdef TRCVERT_HAVE_AVX2_FORMATTER
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) return format_samples_avx2;
#endif
  return nullptr;
}

sample_formatter avx512_sample_formatter() {
#ifdef TRCVERT_HAVE_AVX2_FORMATTER
  static const bool has_avx512 = __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vbmi2");
  if (has_avx512) return format_samples_avx512;
#endif
  return nullptr;
}

sample_formatter vector_sample_formatter() {
  sample_formatter fastest = avx512_sample_formatter();
  return fastest != nullptr ? fastest : avx2_sample_formatter();
}

sample_formatter sample_formatter_for(size_t n_samples, bool vector_allowed) {
  sample_formatter vector = vector_sample_formatter();
  if (vector_allowed && vector != nullptr && n_samples >= kVectorMinSamples)
    return vector;
  return format_samples_portable;
}

char* format_lines_portable(char* out, const uint8_t* samples, size_t n_rows,
                            size_t n_samples) {
  return format_lines_from(out, samples, n_rows * n_samples, 0, n_samples);
}

line_formatter vector_line_formatter() {
#ifdef TRCVERT_HAVE_AVX2_FORMATTER
  if (avx2_sample_formatter() != nullptr) return format_lines_avx2;
#endif
  return nullptr;
}

line_formatter line_formatter_for(size_t n_samples, bool vector_allowed) {
  if (!vector_allowed || n_samples == 0 || n_samples >= kVectorMinSamples)
    return nullptr;
  return vector_line_formatter();
}
