// What --help tells a user who has not read the manual page: the arguments,
// the file names, the options, the exit statuses and where the manual is,
// in a text that fits a terminal. Checked item by item, not as a copy.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct help_case {
  const char* program;
  const char* name;
  std::string usage;
  std::vector<std::string> own_items;  // beyond what both programs say
};

const help_case kPrograms[] = {
    {TRCVERT_BINARY, "trcvert", usage_text(), {"trcvert-chunks"}},
    {TRCVERT_CHUNKS_BINARY,
     "trcvert-chunks",
     "Usage:\n./trcvert-chunks n_traces n_samples file_path "
     "[traces_per_chunk]\n",
     {"traces_per_chunk", "a million samples", "byte for byte"}},
};

// What a user needs from either program's help, each as it is printed.
const std::vector<std::string> kCommonItems = {
    // The arguments, and that file_path is a directory, not the .bin.
    "  n_traces ",
    "  n_samples ",
    "  file_path ",
    "the directory that holds the .bin file",
    // The names read and written, and how <K> comes from n_traces.
    "file_path/sensor_traces_hw_<K>k.bin",
    "file_path/sensor_traces_hw_<K>k.csv",
    "<K> is n_traces / 1000 rounded down",
    // The options.
    "  --strict ",
    "  --check ",
    "end with its status",
    "  --progress ",
    "  --gzip ",
    "-h, --help",
    "--version",
    // Each exit status with what it promises.
    "  0  the CSV is exact; nothing was printed\n",
    "  1  an error: no CSV was made, the previous one is unchanged\n"
    "     (unless it was rewritten in place: the report then says so)\n",
    "  2  a warning: the CSV was written, but the .bin's length does not\n"
    "     match the counts",
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HelpText, NamesEverythingAUserNeedsWithoutTheManual) {
  for (const help_case& c : kPrograms) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.program = c.program;
    const run_result help = run_trcvert({"--help"}, options);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    // The usage comes first, exactly as a wrong call prints it.
    EXPECT_EQ(help.out.substr(0, c.usage.size()), c.usage);
    for (const std::string& item : kCommonItems)
      EXPECT_NE(help.out.find(item), std::string::npos) << item;
    for (const std::string& item : c.own_items)
      EXPECT_NE(help.out.find(item), std::string::npos) << item;
    const std::vector<std::string> lines = lines_of(help.out);
    EXPECT_EQ(lines.back(), std::string("Manual: man ") + c.name);
    EXPECT_LE(lines.size(), 25u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
    // -h is the same option.
    expect_run(run_trcvert({"-h"}, options), 0, help.out);
  }
}

}  // namespace
