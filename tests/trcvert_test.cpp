#include "trcvert.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct count_case {
  const char* text;
  int32_t value;
};

TEST(ParseCount, TakesTheLeadingDecimalInteger) {
  const count_case cases[] = {
      {"1000", 1000},
      {"0", 0},
      {"-999", -999},
      {"+2500", 2500},
      {"  \t\n42", 42},
      {"\v\r\f7", 7},
      {"12x", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+-3", 0},
      {"- 3", 0},
      {"007", 7},
      {"3 4", 3},
      {"1e3", 1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999x", INT32_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_count(c.text), c.value) << "text \"" << c.text << "\"";
}

struct path_case {
  const char* directory;
  const char* count_text;
  const char* input;
  const char* output;
};

TEST(ComposeTracePath, NamesBothFilesFromTheThousandsFigure) {
  const path_case cases[] = {
      {"runs/a", "999", "runs/a/sensor_traces_hw_0k.bin",
       "runs/a/sensor_traces_hw_0k.csv"},
      {"runs/a", "1000", "runs/a/sensor_traces_hw_1k.bin",
       "runs/a/sensor_traces_hw_1k.csv"},
      {"d", "-999", "d/sensor_traces_hw_0k.bin", "d/sensor_traces_hw_0k.csv"},
      {"d", "-1000", "d/sensor_traces_hw_-1k.bin",
       "d/sensor_traces_hw_-1k.csv"},
      {"d", "abc", "d/sensor_traces_hw_0k.bin", "d/sensor_traces_hw_0k.csv"},
      {"d", "12x", "d/sensor_traces_hw_0k.bin", "d/sensor_traces_hw_0k.csv"},
      {"d", "+2500", "d/sensor_traces_hw_2k.bin", "d/sensor_traces_hw_2k.csv"},
      {"d", "2147483647", "d/sensor_traces_hw_2147483k.bin",
       "d/sensor_traces_hw_2147483k.csv"},
      {"d", "-2147483648", "d/sensor_traces_hw_-2147483k.bin",
       "d/sensor_traces_hw_-2147483k.csv"},
      {"runs/a/", "1000", "runs/a//sensor_traces_hw_1k.bin",
       "runs/a//sensor_traces_hw_1k.csv"},
      {"", "1000", "/sensor_traces_hw_1k.bin", "/sensor_traces_hw_1k.csv"},
      // The directory is text, never a format.
      {"%s%d%n%x", "5000", "%s%d%n%x/sensor_traces_hw_5k.bin",
       "%s%d%n%x/sensor_traces_hw_5k.csv"},
  };
  for (const auto& c : cases) {
    int32_t n = parse_count(c.count_text);
    EXPECT_EQ(compose_trace_path(c.directory, n, kInputPathTemplate), c.input);
    EXPECT_EQ(compose_trace_path(c.directory, n, kOutputPathTemplate),
              c.output);
  }
}

TEST(ComposeTracePath, HoldsLongDirectoriesWhole) {
  std::string directory(5000, 'd');
  EXPECT_EQ(compose_trace_path(directory, 3000, kOutputPathTemplate),
            directory + "/sensor_traces_hw_3k.csv");
}

}  // namespace
