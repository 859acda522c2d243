#include "trcvert.h"
#include "run_budget.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "csv_writer.h"
#include "trace_reader.h"

namespace {

struct count_case {
  const char* text;
  std::optional<int32_t> value;  // nullopt: refused
};

TEST(ParseCount, TakesWholeDecimalNumbersAndRefusesEverythingElse) {
  const count_case cases[] = {
      {"1000", 1000},
      {"0", 0},
      {"+2500", 2500},
      {"  \t\n42", 42},
      {"\v\r\f7", 7},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"+0000000000002147483647", INT32_MAX},
      // Letters, signs, separators, exponents, nothing, out of range.
      {"4OO", std::nullopt},
      {"O", std::nullopt},
      {"-400", std::nullopt},
      {"-0", std::nullopt},
      {"12x", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++3", std::nullopt},
      {"+-3", std::nullopt},
      {"+ 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3 4", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_count(c.text), c.value) << "text \"" << c.text << "\"";
}

struct path_case {
  const char* directory;
  int32_t n_traces;
  const char* input;
  const char* output;
};

TEST(ComposeTracePath, NamesBothFilesFromTheThousandsFigure) {
  const path_case cases[] = {
      {"runs/a", 999, "runs/a/sensor_traces_hw_0k.bin",
       "runs/a/sensor_traces_hw_0k.csv"},
      {"runs/a", 1000, "runs/a/sensor_traces_hw_1k.bin",
       "runs/a/sensor_traces_hw_1k.csv"},
      {"d", 0, "d/sensor_traces_hw_0k.bin", "d/sensor_traces_hw_0k.csv"},
      {"d", 2500, "d/sensor_traces_hw_2k.bin", "d/sensor_traces_hw_2k.csv"},
      {"d", 2147483647, "d/sensor_traces_hw_2147483k.bin",
       "d/sensor_traces_hw_2147483k.csv"},
      {"runs/a/", 1000, "runs/a//sensor_traces_hw_1k.bin",
       "runs/a//sensor_traces_hw_1k.csv"},
      // The directory is text, never a format.
      {"%s%d%n%x", 5000, "%s%d%n%x/sensor_traces_hw_5k.bin",
       "%s%d%n%x/sensor_traces_hw_5k.csv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_trace_path(c.directory, c.n_traces, kInputPathTemplate),
              c.input);
    EXPECT_EQ(compose_trace_path(c.directory, c.n_traces, kOutputPathTemplate),
              c.output);
  }
}

TEST(ComposeTracePath, HoldsLongDirectoriesWhole) {
  std::string directory(5000, 'd');
  EXPECT_EQ(compose_trace_path(directory, 3000, kOutputPathTemplate),
            directory + "/sensor_traces_hw_3k.csv");
}

// The memory the manual, the README and the Slurm guide give a run:
// n_traces x (n_samples + 40) bytes + 2 MiB. It must cover what the program
// checks, for short rows (a 32-byte chunk at least) and long ones alike.
TEST(MemoryBound, TheDocumentedFormulaCoversWhatARunNeeds) {
  for (int32_t n_samples : {1, 7, 8, 9, 23, 24, 25, 40, 1000, 5000, 100003}) {
    for (int32_t n_traces : {1, 1000, 2000000}) {
      const uint64_t needed = trace_matrix_footprint(n_traces, n_samples) +
                              kInputBufferSize + kCsvBlockSize;
      const uint64_t documented =
          static_cast<uint64_t>(n_traces) * (n_samples + 40) + (2u << 20);
      EXPECT_LE(needed, documented) << n_traces << " x " << n_samples;
    }
  }
}

}  // namespace
