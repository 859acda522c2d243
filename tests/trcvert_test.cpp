#include "trcvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "csv_writer.h"
#include "run_budget.h"
#include "test_support.h"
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

// The memory the manual, the README and the Slurm guide give a run, in
// MiB: n_traces x (n_samples + 40) bytes plus 1 %, plus 15 MiB, and 4 bytes
// a sample more for a CSV on tmpfs (trcvert-chunks: its chunk's traces in
// place of n_traces). It must cover the figure the program prints, for
// short rows (a 32-byte chunk at least), rows malloc maps on its own and
// long ones alike, and stay within a few MiB of it.
uint64_t documented_mib(uint64_t traces_held, uint64_t n_traces,
                        uint64_t n_samples, bool on_tmpfs) {
  return traces_held * (n_samples + 40) * 101 / 100 / 1048576 + 15 +
         (on_tmpfs ? 4 * n_traces * n_samples / 1048576 : 0);
}

// Where the formula is written: each gives it in words (the manual pages
// with roff's multiplication sign), and the README and the Slurm guide as
// shell arithmetic too.
TEST(MemoryBound, TheDocumentsGiveTheFormulaThatIsHeldToTheProgram) {
  const struct {
    const char* file;
    bool shell;
  } documents[] = {{"README.md", true},
                   {"man/trcvert.1.in", false},
                   {"man/trcvert-chunks.1.in", false},
                   {"examples/slurm/README.md", true}};
  for (const auto& d : documents) {
    SCOPED_TRACE(d.file);
    const std::string text =
        read_file(std::string(TRCVERT_SOURCE_DIR) + "/" + d.file);
    EXPECT_NE(text.find("plus 1 %, plus 15 MiB"), std::string::npos);
    EXPECT_NE(text.find("4 bytes a sample"), std::string::npos);
    if (d.shell) {
      EXPECT_NE(text.find(" * (5000 + 40) * 101 / 100 / 1048576 + 15 "),
                std::string::npos);
    } else {
      EXPECT_NE(text.find("\\(mu (\" n_samples \" + 40) bytes"),
                std::string::npos);
    }
  }
}

TEST(MemoryBound, TheDocumentedFormulaCoversWhatARunNeeds) {
  for (int32_t n_samples :
       {1, 7, 8, 9, 23, 24, 25, 40, 1000, 5000, 100003, 131073, 40 << 20}) {
    for (int32_t n_traces : {1, 100, 1000, 20000, 2000000}) {
      if (uint64_t{1} * n_traces * n_samples > (uint64_t{1} << 40)) continue;
      for (csv_storage csv : {csv_storage::on_disk, csv_storage::in_memory}) {
        const bool tmpfs = csv == csv_storage::in_memory;
        for (int32_t per_chunk : {n_traces, std::max(n_traces / 7, 1)}) {
          SCOPED_TRACE(std::to_string(n_traces) + " x " +
                       std::to_string(n_samples) + " chunk " +
                       std::to_string(per_chunk) + (tmpfs ? " tmpfs" : ""));
          const run_shape s =
              chunked_shape(n_traces, n_samples, per_chunk, csv);
          const uint64_t printed =
              refusal_in_mib(check_memory(s, 0).needed, 0).needed_mib;
          const uint64_t documented = documented_mib(
              static_cast<uint64_t>(per_chunk), static_cast<uint64_t>(n_traces),
              static_cast<uint64_t>(n_samples), tmpfs);
          EXPECT_LE(printed, documented);
          EXPECT_LE(documented, printed + printed / 2 + 16);
        }
      }
    }
  }
}

}  // namespace
