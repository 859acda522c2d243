#include "sample_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The buffer has the longest text for each sample plus the slack constant, and the returned end
// pointer decides how much of it counts. For {0, 255} the text kept is "0,255,", 6 characters.
std::string text_of(sample_formatter format, const std::vector<uint8_t>& s) {
  std::string out(s.size() * kMaxSampleText + kSampleTextSlack, '\0');
  char* end = format(out.data(), s.data(), s.size());
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

// A comma follows the last value too, as in the formatters' own output: {7, 42} becomes "7,42,".
std::string printf_text(const std::vector<uint8_t>& s) {
  std::string text;
  for (uint8_t v : s) text += std::to_string(v) + ",";
  return text;
}

std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The text's length is what the formatter writes: at every boundary of
// the digit counts, and across the runs the count sums in (64 KiB), where
// a sum kept too narrow would wrap.
TEST(SampleText, TheTextsLengthIsCountedExactly) {
  struct length_case {
    const char* name;
    std::vector<uint8_t> samples;
    uint64_t bytes;
  };
  const std::vector<length_case> cases = {
      {"none", {}, 0},
      {"one digit", {0, 9}, 4},
      {"two digits", {10, 99}, 6},
      {"three digits", {100, 255}, 8},
      {"each of the boundaries", {9, 10, 99, 100}, 2 + 3 + 3 + 4},
      {"a run and one more of 255", std::vector<uint8_t>((1 << 16) + 1, 255),
       4 * ((uint64_t{1} << 16) + 1)},
      {"16 MiB of 255", std::vector<uint8_t>(size_t{1} << 24, 255),
       uint64_t{4} << 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(samples_text_bytes(c.samples.data(), c.samples.size()), c.bytes);
  }
  // Every value, against the formatter.
  std::vector<uint8_t> all(256);
  for (int v = 0; v < 256; ++v)
    all[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
  EXPECT_EQ(samples_text_bytes(all.data(), all.size()),
            text_of(format_samples_portable, all).size());
}

TEST(SampleText, PortableFormatterWritesEveryValueAsPrintfWould) {
  std::vector<uint8_t> all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<uint8_t>(v));
  EXPECT_EQ(text_of(format_samples_portable, all), printf_text(all));
  EXPECT_EQ(text_of(format_samples_portable, {}), "");
}

// Each vector formatter, whether or not this processor has it: one that it
// lacks shows as a skipped case with the reason, not as a silent pass.
struct vector_formatter_case {
  const char* name;
  sample_formatter (*find)();  // null where the processor lacks it
  const char* lacking;         // what the processor then lacks
};

// The case by its name, in test output and CTest's test names.
void PrintTo(const vector_formatter_case& c, std::ostream* out) {
  *out << c.name;
}

// A skip in SetUp keeps the test body from running, so the bodies below can call format_ without
// checking it for null.
class VectorFormatter : public testing::TestWithParam<vector_formatter_case> {
 protected:
  void SetUp() override {
    format_ = GetParam().find();
    if (format_ == nullptr)
      GTEST_SKIP() << "this processor has no " << GetParam().lacking << ": the "
                   << GetParam().name << " formatter is left out";
  }
  sample_formatter format_ = nullptr;
};

TEST_P(VectorFormatter, MatchesTheTableForEveryValueInEveryLane) {
  // Every byte value at every one of 64 positions (two AVX2 steps, four
  // AVX-512 ones), among neighbours of every length (1, 2 and 3 digits).
  std::vector<uint8_t> s = bytes_of(pseudo_random_bytes(64, 1));
  for (size_t at = 0; at < s.size(); ++at) {
    for (int v = 0; v < 256; ++v) {
      std::vector<uint8_t> t = s;
      t[at] = static_cast<uint8_t>(v);
      // The index wraps at the end of the buffer: with at = 63 the neighbours are positions 0 and
      // 1. For v = 255 the three bytes are 255, 5 and 55.
      t[(at + 1) % s.size()] = static_cast<uint8_t>(v % 10);
      t[(at + 2) % s.size()] = static_cast<uint8_t>(v % 100);
      ASSERT_EQ(text_of(format_, t), printf_text(t))
          << "value " << v << " at " << at;
    }
  }
}

TEST_P(VectorFormatter, HandlesEveryLengthAroundItsWidth) {
  std::vector<uint8_t> all = bytes_of(pseudo_random_bytes(300, 2));
  // Starts at 0, so empty input is covered, and runs through to all 300 bytes.
  for (size_t n = 0; n <= all.size(); ++n) {
    std::vector<uint8_t> s(all.begin(), all.begin() + static_cast<long>(n));
    ASSERT_EQ(text_of(format_, s), text_of(format_samples_portable, s))
        << n << " samples";
  }
}

INSTANTIATE_TEST_SUITE_P(
    SampleText, VectorFormatter,
    testing::Values(vector_formatter_case{"AVX512", avx512_sample_formatter,
                                          "AVX-512 VBMI2"},
                    vector_formatter_case{"AVX2", avx2_sample_formatter,
                                          "AVX2"}),
    [](const testing::TestParamInfo<vector_formatter_case>& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name, so the field used
      // here must keep to them; the text in lacking would not do.
      return std::string(info.param.name);
    });

// The size bound of text_of holds here as well, because a row's newline takes the place of its
// last comma: "0,9\n" is as long as "0,9,".
std::string lines_of(line_formatter format, const std::vector<uint8_t>& s,
                     size_t n_rows, size_t n_samples) {
  std::string out(s.size() * kMaxSampleText + kSampleTextSlack, '\0');
  char* end = format(out.data(), s.data(), n_rows, n_samples);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

TEST(SampleText, PortableLineFormatterEndsEachRowsLine) {
  // The same six bytes are cut into rows of 2, 3 and 1 samples, so what differs between the
  // results is where the lines end.
  std::vector<uint8_t> s = {0, 9, 10, 99, 100, 255};
  EXPECT_EQ(lines_of(format_lines_portable, s, 3, 2), "0,9\n10,99\n100,255\n");
  EXPECT_EQ(lines_of(format_lines_portable, s, 2, 3), "0,9,10\n99,100,255\n");
  EXPECT_EQ(lines_of(format_lines_portable, s, 6, 1),
            "0\n9\n10\n99\n100\n255\n");
}

// Every short row length, with row ends at every lane of a vector step and
// batches that end mid-step, against the table.
TEST(SampleText, VectorLineFormatterMatchesTheTableForEveryShortLength) {
  line_formatter vector = vector_line_formatter();
  if (vector == nullptr) GTEST_SKIP() << "this processor has no AVX2";
  // The largest slice below is 100 rows of kVectorMinSamples - 1 bytes. These 6400 bytes suffice
  // while that row length is at most 64; a larger constant needs a larger buffer here.
  std::vector<uint8_t> all = bytes_of(pseudo_random_bytes(64 * 100, 3));
  for (size_t n = 1; n < kVectorMinSamples; ++n) {
    // 31, 32 and 33 rows lie on both sides of the 32 bytes an AVX2 register holds.
    for (size_t rows : {1, 2, 3, 31, 32, 33, 100}) {
      std::vector<uint8_t> s(all.begin(),
                             all.begin() + static_cast<long>(rows * n));
      ASSERT_EQ(lines_of(vector, s, rows, n),
                lines_of(format_lines_portable, s, rows, n))
          << rows << " rows of " << n;
    }
  }
}

TEST(SampleText, ShortRowsAndTheTestSwitchSelectTheTable) {
  EXPECT_EQ(sample_formatter_for(kVectorMinSamples - 1),
            format_samples_portable);
  EXPECT_EQ(line_formatter_for(kVectorMinSamples), nullptr);
  EXPECT_EQ(sample_formatter_for(100000, false), format_samples_portable);
  EXPECT_EQ(line_formatter_for(20, false), nullptr);
  EXPECT_EQ(line_formatter_for(20), vector_line_formatter());
  if (vector_sample_formatter() != nullptr) {
    EXPECT_EQ(sample_formatter_for(kVectorMinSamples),
              vector_sample_formatter());
  }
}

}  // namespace
