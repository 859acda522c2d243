// Samples as CSV text: each unsigned byte as its decimal digits followed by
// ','. Formatters that write the same bytes: a portable one built on a
// table of packed texts, and on x86-64 processors vector ones: with AVX2,
// 32 samples at a time turned into digits and each four samples' text
// packed with a shuffle; with AVX-512 (VBMI2), 16 samples' texts packed by
// one byte compress. The fastest is chosen once, at the first use, for runs
// long enough to pay for it. Short rows, too short for a vector step of
// their own, are formatted laid end to end by a line formatter that also
// ends each row's line.

#ifndef TRCVERT_SAMPLE_TEXT_H_
#define TRCVERT_SAMPLE_TEXT_H_

#include <cstddef>
#include <cstdint>

// The shortest and the longest text of one sample: "0," and "255,".
constexpr size_t kMinSampleText = 2;
constexpr size_t kMaxSampleText = 4;

// The bytes the text of `count` samples takes: each one's digits and the
// ',' or '\n' after it, 2 from 0 to 9, 3 from 10 to 99, 4 from 100 to 255.
uint64_t samples_text_bytes(const uint8_t* samples, size_t count);

// Room a formatter may write past the end of the text it returns: the
// vector formatter stores 16 bytes where a group's text may be shorter.
constexpr size_t kSampleTextSlack = 16;

// Formats `count` samples at `out`, which has room for kMaxSampleText bytes
// a sample plus kSampleTextSlack; returns the end of the text.
using sample_formatter = char* (*)(char* out, const uint8_t* samples,
                                   size_t count);

char* format_samples_portable(char* out, const uint8_t* samples, size_t count);

// The vector formatters, each where this processor has it, else null: 32
// samples a step with AVX2, 16 with AVX-512 (byte compress, VBMI2).
sample_formatter avx2_sample_formatter();
sample_formatter avx512_sample_formatter();

// The fastest vector formatter this processor has (AVX-512, then AVX2),
// else null.
sample_formatter vector_sample_formatter();

// Rows shorter than this are formatted by the table: the vector start-up
// costs more than it saves on them.
constexpr size_t kVectorMinSamples = 64;

// The formatter for rows of `n_samples`. Without `vector_allowed` (the
// tests' and benchmarks' way to the table on any processor), the portable
// one always, as on a processor without the vector ones.
sample_formatter sample_formatter_for(size_t n_samples,
                                      bool vector_allowed = true);

// Formats `n_rows` rows of `n_samples` samples (at least 1) laid end to end
// at `samples`, each row's text ended by '\n' in place of its last ','.
// `out` has room as for a sample_formatter.
using line_formatter = char* (*)(char* out, const uint8_t* samples,
                                 size_t n_rows, size_t n_samples);

char* format_lines_portable(char* out, const uint8_t* samples, size_t n_rows,
                            size_t n_samples);

// The vector line formatter, for rows of 1 to kVectorMinSamples - 1
// samples, where this processor has it; else null.
line_formatter vector_line_formatter();

// The vector line formatter where it pays: for rows too short for the
// sample formatter's vector steps, once they are laid end to end. Null
// where it does not (the rows are then formatted one by one), and always
// without `vector_allowed`.
line_formatter line_formatter_for(size_t n_samples, bool vector_allowed = true);

#endif  // TRCVERT_SAMPLE_TEXT_H_
