// The trcvert executable run as a user would: in a scratch directory, with
// stdout, stderr and the exit status checked byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Cli = contract_test;

const std::string kNoFile = "No such file or directory";

// The usage text first, then how many arguments were given against how
// many the program takes; with none given, or only options, the usage text
// alone.
TEST_P(Cli, WrongArgumentCountShowsUsageAndTouchesNothing) {
  struct count_case {
    std::vector<std::string> args;
    size_t given;  // 0: the usage text alone
  };
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), "abc");
  std::vector<count_case> cases = {{{}, 0},
                                   {{"--strict"}, 0},
                                   {{"--check"}, 0},
                                   {{"--strict", "--check"}, 0},
                                   {{"1000"}, 1},
                                   {{"1000", "3"}, 2},
                                   {{"--strict", "1000", "3"}, 2},
                                   // The options only stand alone.
                                   {{"--help", "1000"}, 2},
                                   {{"--version", "3"}, 2},
                                   {{"-h", "1000", "3", dir.path, "1"}, 5}};
  // One argument more than the program takes (trcvert-chunks' fourth is
  // traces_per_chunk), as a directory with a space, unquoted, gives.
  if (chunked())
    cases.push_back({{"1000", "3", dir.path, "1", "extra"}, 5});
  else
    cases.push_back({{"1000", "3", dir.path + "/my", "dir"}, 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_run(
        run(c.args), 1,
        usage() + (c.given > 0 ? argument_count_line(c.given, chunked()) : ""));
    EXPECT_FALSE(file_exists(dir.file(csv_name("1"))));
  }
}

// An argument of two dashes, or of a dash and a letter, is an option
// wherever it stands; the first unknown one is named. A dash and a digit
// is a count's sign, and a single dash a name.
TEST_P(Cli, UnknownOptionsAreNamedWhereverTheyStand) {
  struct option_case {
    std::vector<std::string> args;
    std::string named;  // empty: no option
  };
  scratch_dir dir;
  const std::string d = dir.path;
  write_file(dir.file(bin_name("1")), pseudo_random_bytes(1000 * 3, 4));
  const option_case cases[] = {
      {{"-s", "1000", "3", d}, "-s"},
      {{"1000", "3", d, "-S"}, "-S"},
      {{"1000", "-x", "3", d}, "-x"},
      {{"--foo", "--bar", "1000", "3", d}, "--foo"},
      {{"-s", "--strict", "-t", "1000", "3", d}, "-s"},
      {{"1000", "3", d, "--"}, "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_run(run(c.args), 1,
               "Error in the arguments: unknown option \"" + c.named + "\".\n" +
                   usage());
    EXPECT_FALSE(file_exists(dir.file(csv_name("1"))));
  }
  expect_run(run({"-5", "3", d}), 1, count_error_text("n_traces", "-5"));
  expect_run(run({"1000", "3", "-"}), 1,
             open_error("-/" + bin_name("1"), kNoFile));
}

TEST_P(Cli, HelpAndVersionStandAloneAndSucceed) {
  // What the help says is checked item by item in help_text_test.cpp.
  const std::string name = chunked() ? "trcvert-chunks" : "trcvert";
  const run_result help = run({"--help"});
  EXPECT_EQ(help.out.substr(0, usage().size()), usage());
  EXPECT_NE(help.out.find("Manual: man " + name + "\n"), std::string::npos)
      << help.out;
  expect_run(help, 0, help.out);
  expect_run(run({"-h"}), 0, help.out);
  expect_run(run({"--version"}), 0, name + " 1.6.1\n");
}

// Counts that are no whole number from 0 to 2^31 - 1, and an empty
// directory, are refused before any file is named: the old CSV stays.
TEST_P(Cli, ArgumentsThatAreNoCountsAreRefusedBeforeAnyFile) {
  struct argument_case {
    std::vector<std::string> args;
    std::string message;
  };
  scratch_dir dir;
  const std::string d = dir.path;
  const argument_case cases[] = {
      {{"1000", "4OO", d}, count_error_text("n_samples", "4OO")},
      {{"1000", "O", d}, count_error_text("n_samples", "O")},
      {{"1000", "-400", d}, count_error_text("n_samples", "-400")},
      {{"1e3", "400", d}, count_error_text("n_traces", "1e3")},
      {{"1,000", "400", d}, count_error_text("n_traces", "1,000")},
      {{"1000.0", "400", d}, count_error_text("n_traces", "1000.0")},
      {{"-1000", "400", d}, count_error_text("n_traces", "-1000")},
      {{"", "400", d}, count_error_text("n_traces", "")},
      {{"1000", "2147483648", d}, count_error_text("n_samples", "2147483648")},
      // The first bad count is named.
      {{"x", "y", d}, count_error_text("n_traces", "x")},
      {{"1000", "400", ""},
       "Error in the arguments: file_path is empty.\n" + usage()},
  };
  const std::string old_csv = "1,2\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    write_file(dir.file(bin_name("1")), pseudo_random_bytes(400000, 2));
    write_file(dir.file(csv_name("1")), old_csv);
    expect_run(run(c.args), 1, c.message);
    EXPECT_EQ(read_file(dir.file(csv_name("1"))), old_csv);
    EXPECT_FALSE(file_exists(dir.file(csv_name("-1"))));
  }
}

TEST_P(Cli, CountsWithBlanksAPlusOrLeadingZerosAreAccepted) {
  scratch_dir dir;
  std::string data = pseudo_random_bytes(1000 * 3, 3);
  write_file(dir.file(bin_name("1")), data);
  for (const char* count : {" 1000", "+1000", "\t+01000"}) {
    expect_run(run({count, "3", dir.path}), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("1"))), reference_csv(data, 1000, 3));
  }
}

TEST_P(Cli, ConvertsTheFileNamedByTheThousandsFigure) {
  scratch_dir dir;
  std::string data = pseudo_random_bytes(1000 * 400, 1);
  write_file(dir.file(bin_name("1")), data);
  expect_run(run({"1000", "400", dir.path}), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("1"))), reference_csv(data, 1000, 400));
}

TEST_P(Cli, MissingInputIsReportedAndNoCsvIsCreated) {
  scratch_dir dir;
  expect_run(run({"999", "4", dir.path}), 1,
             open_error(dir.file(bin_name("0")), kNoFile));
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
}

// Where the named .bin does not exist, the trace files that are there are
// named with the n_traces each stands for (names no count gives left out),
// and counts given the other way round are called swapped where the file
// they name holds exactly their bytes.
TEST_P(Cli, AMissingBinNamesTheTraceFilesThatAreThere) {
  struct entry {
    std::string k;
    long size;  // -1: a directory; -2: a link to nothing
  };
  struct listing_case {
    const char* what;
    std::vector<entry> entries;
    std::vector<std::string> args;  // the counts
    std::string missing_k;
    std::string cause;
    std::string lines;  // after the open error
  };
  const std::string others = "Other trace files there: ";
  const listing_case cases[] = {
      {"swapped counts",
       {{"1", 400000}, {"0", -2}},
       {"400", "1000"},
       "0",
       kNoFile,
       others + bin_name("1") +
           " (n_traces 1000 to 1999).\nThe counts look swapped: " +
           bin_name("1") + " holds exactly 1000 traces of 400 samples.\n"},
      {"swapped, but not the size",
       {{"1", 400001}},
       {"400", "1000"},
       "0",
       kNoFile,
       others + bin_name("1") + " (n_traces 1000 to 1999).\n"},
      {"a digit too many",
       {{"1", 400000}},
       {"10000", "400"},
       "10",
       kNoFile,
       others + bin_name("1") + " (n_traces 1000 to 1999).\n"},
      {"a few named, sorted, and those no count gives left out",
       {{"10", 1},
        {"2", 1},
        {"2147483", 1},
        {"0", -1},
        {"1", 1},
        {"-1", 1},
        {"01", 1},
        {"2147484", 1},
        {"", 1}},
       {"5000", "3"},
       "5",
       kNoFile,
       others + bin_name("0") + " (n_traces 0 to 999), " + bin_name("1") +
           " (n_traces 1000 to 1999), " + bin_name("2") +
           " (n_traces 2000 to 2999), " + bin_name("10") +
           " (n_traces 10000 to 10999) and 1 more.\n"},
      {"the last thousands",
       {{"2147483", 1}, {"-1", 1}},
       {"5000", "3"},
       "5",
       kNoFile,
       others + bin_name("2147483") +
           " (n_traces 2147483000 to 2147483647).\n"},
      {"only where the .bin does not exist",
       {{"1", 400000}, {"0", -1}},
       {"400", "1000"},
       "0",
       "Is a directory",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    for (const entry& e : c.entries) {
      const std::string path = dir.file(bin_name(e.k));
      if (e.size == -1)
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      else if (e.size == -2)
        ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
      else
        write_file(path, std::string(static_cast<size_t>(e.size), '\x01'));
    }
    write_file(dir.file(csv_name("1")), "not a .bin\n");
    expect_run(run({c.args[0], c.args[1], dir.path}), 1,
               open_error(dir.file(bin_name(c.missing_k)), c.cause) + c.lines);
    EXPECT_FALSE(file_exists(dir.file(csv_name(c.missing_k))));
  }
}

TEST_P(Cli, TrailingSlashDoublesTheSeparatorAndStillFindsTheFile) {
  scratch_dir dir;
  std::string data = pseudo_random_bytes(2000, 6);
  write_file(dir.file(bin_name("2")), data);
  expect_run(run({"2000", "1", dir.path + "/"}), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("2"))), reference_csv(data, 2000, 1));
  expect_run(run({"3000", "1", dir.path + "/"}), 1,
             open_error(dir.path + "//" + bin_name("3"), kNoFile) +
                 "Other trace files there: " + bin_name("2") +
                 " (n_traces 2000 to 2999).\n");
}

TEST_P(Cli, UnwritableCsvIsReportedWithItsName) {
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), "abc");
  // A directory in the CSV's place cannot be opened for writing, even by root.
  ASSERT_EQ(mkdir(dir.file(csv_name("1")).c_str(), 0755), 0);
  expect_run(run({"1000", "3", dir.path}), 1,
             open_error(dir.file(csv_name("1")), "Is a directory"));
}

TEST_P(Cli, ExistingCsvIsReplacedAndTheSampleCountTakesNoPartInNames) {
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), std::string("\x05\x06\x07\x08", 4));
  write_file(dir.file(csv_name("1")), std::string(100, 'x'));
  expect_run(run({"1000", "0", dir.path}), 2,
             long_warning(dir.file(bin_name("1")), 4, 0));
  EXPECT_EQ(read_file(dir.file(csv_name("1"))), "");
  expect_run(run({"1001", "4", dir.path}), 2,
             short_warning(dir.file(bin_name("1")), 4, 4004));
  std::string csv = read_file(dir.file(csv_name("1")));
  EXPECT_EQ(csv.substr(0, 8), "5,6,7,8\n");
  EXPECT_EQ(csv.size(), 8 + 1000 * 8u);
  EXPECT_EQ(csv.substr(8, 8), "0,0,0,0\n");
}

// A file shorter than the counts is converted with zeros for what it
// lacks, one longer as far as the counts reach, each with its warning
// (status 2); one that agrees with them without a word.
TEST_P(Cli, InputOfAnyLengthIsConvertedToTheCountsWarningWhereTheyDiffer) {
  enum class length { agrees, short_file, long_file };
  struct length_case {
    const char* what;
    std::string bytes;
    const char* n_traces;
    const char* n_samples;
    length kind;
    std::string csv;
  };
  const length_case cases[] = {
      {"far shorter", "abc", "12", "1", length::short_file,
       "97\n98\n99\n0\n0\n0\n0\n0\n0\n0\n0\n0\n"},
      {"one sample short", std::string("\xff\x01\x02", 3), "2", "2",
       length::short_file, "255,1\n2,0\n"},
      {"longer", std::string("\x01\x02\x03\x04\x05", 5), "2", "2",
       length::long_file, "1,2\n3,4\n"},
      {"agrees", std::string("\x01\x02\x03\x04\x05", 5), "1", "5",
       length::agrees, "1,2,3,4,5\n"},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string bin = dir.file(bin_name("0"));
    write_file(bin, c.bytes);
    const uint64_t asked = std::stoull(c.n_traces) * std::stoull(c.n_samples);
    const uint64_t held = c.bytes.size();
    if (c.kind == length::agrees)
      expect_run(run({c.n_traces, c.n_samples, dir.path}), 0, "");
    else
      expect_run(run({c.n_traces, c.n_samples, dir.path}), 2,
                 c.kind == length::short_file ? short_warning(bin, held, asked)
                                              : long_warning(bin, held, asked));
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), c.csv);
  }
}

TEST_P(Cli, FailedWritesAreReportedWithStatusOne) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100 * 100, 4));
  ASSERT_EQ(
      symlink(full_device_in(dir).c_str(), dir.file(csv_name("0")).c_str()), 0);
  const std::string error =
      write_error(dir.file(csv_name("0")), "No space left on device");
  // Large enough to fail while writing; small enough to fail only at close
  // (the file is then longer than the counts, which is said first).
  expect_run(run({"100", "100", dir.path}), 1, error);
  expect_run(run({"100", "1", dir.path}), 1,
             long_warning(dir.file(bin_name("0")), 10000, 100) + error);
  // A short file on a full disk: the warning, then the error.
  expect_run(run({"100", "101", dir.path}), 1,
             short_warning(dir.file(bin_name("0")), 10000, 10100) + error);
}

TEST_P(Cli, AnInputThatCannotBeOpenedIsReportedWithItsCause) {
  struct input_case {
    const char* name;
    // Makes what stands in the place of the input; returns the file_path.
    std::string (*make)(const scratch_dir& dir);
    std::string cause;
  };
  const input_case cases[] = {
      {"a directory in the input's place",
       [](const scratch_dir& dir) {
         EXPECT_EQ(mkdir(dir.file(bin_name("0")).c_str(), 0755), 0);
         return dir.path;
       },
       "Is a directory"},
      {"file_path a regular file",
       [](const scratch_dir& dir) {
         write_file(dir.file("data"), "\x01\x02");
         return dir.file("data");
       },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string file_path = c.make(dir);
    // A file given as file_path: a word that it names the directory.
    const std::string not_a_directory =
        c.cause == "Not a directory"
            ? "file_path names the directory that holds the .bin file; " +
                  file_path + " is not a directory.\n"
            : "";
    expect_run(
        run({"5", "5", file_path}), 1,
        open_error(file_path + "/" + bin_name("0"), c.cause) + not_a_directory);
    EXPECT_FALSE(file_exists(file_path + "/" + csv_name("0")));
  }
}

TEST_P(Cli, MatricesBeyondMemoryAreRefusedAtOnce) {
  // trcvert-chunks holds a chunk, not the matrix: it converts these (and
  // TrcvertChunks.AChunkBeyondMemoryIsTheAllocationError refuses its chunk).
  if (chunked()) GTEST_SKIP() << "trcvert-chunks converts chunk by chunk";
  scratch_dir dir;
  write_file(dir.file(bin_name("2000000")), "abc");
  for (const char* samples : {"2000000000", "20"}) {
    expect_refusal(run({"2000000000", samples, dir.path}), "2000000000",
                   samples, documented_need(2000000000, std::stoi(samples)));
    EXPECT_FALSE(file_exists(dir.file(csv_name("2000000"))));
  }
}

// Rows of 128 KiB and more in a small file are each a mapping of malloc's
// own, whole pages apiece: under any address-space limit around what they
// take, the run converts or is refused with a need above what it can
// obtain, and never a need below it; near the limit the budget may find
// room that the system then refuses, and the refusal says so. (The CSV
// goes to a null device: the limits, not the text, are under test.)
TEST_P(Cli, UnderAnyAddressSpaceLimitTheFigureIsAboveTheRoom) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100 * 131073, 17));
  // A null device of its own: /dev/null's lock may be held by any other
  // run writing there at the moment.
  ASSERT_EQ(
      symlink(null_device_in(dir).c_str(), dir.file(csv_name("0")).c_str()), 0);
  const auto figures = [](const run_result& r) {
    size_figures kib;
    const size_t at = r.out.find("It needs ");
    int consumed = 0;
    if (at != std::string::npos)
      kib = read_size_figures(r.out.substr(at + 9), consumed);
    return std::pair<long, long>(static_cast<long>(kib.needed_kib) << 10,
                                 static_cast<long>(kib.room_kib) << 10);
  };
  // Where the limit lies that the need and the room meet at: below the
  // rows for trcvert; below one row and the buffers for trcvert-chunks,
  // which converts in chunks of one row from 8 MiB on (and cannot even
  // load its libraries, libdeflate's among them, and have its first string
  // under 6.5).
  run_options tight;
  tight.address_space_limit = chunked() ? 7L << 20 : 12L << 20;
  const long span = chunked() ? 1L << 20 : 3L << 20;
  // The least a refusal can name: the rows, 13 MiB and 13.5 with their
  // pages; a row and the CSV block for one chunk.
  const long least_figure = chunked() ? 2L << 20 : 14L << 20;
  const run_result at_tight = run({"100", "131073", dir.path}, tight);
  const auto [needed, room] = figures(at_tight);
  ASSERT_GT(needed, room) << described(at_tight);
  const long meeting = tight.address_space_limit - room + needed;
  int converted = 0;
  int refused = 0;
  for (long limit = meeting - span; limit <= meeting + span;
       limit += 48L << 10) {
    SCOPED_TRACE(std::to_string(limit >> 10) + " KiB");
    run_options limited;
    limited.address_space_limit = limit;
    run_result r = run({"100", "131073", dir.path}, limited);
    SCOPED_TRACE(described(r));
    if (r.exit_status == 0) {
      ++converted;
      expect_run(r, 0, "");
      continue;
    }
    ++refused;
    expect_refusal(r, "100", "131073", {}, refused_by::either);
    EXPECT_GE(figures(r).first, least_figure) << r.out;
  }
  // The limits went from one side of the need to the other.
  EXPECT_GT(converted, 0);
  EXPECT_GT(refused, 0);
#endif
}

TEST_P(Cli, FailedAllocationIsReported) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  scratch_dir dir;
  struct limited_case {
    const char* n_traces;
    const char* n_samples;
    const char* k;
    long limit;
  };
  const limited_case cases[] = {
      // One row that fits, but leaves no room for the CSV block: one
      // trace is also trcvert-chunks' least chunk.
      {"1", "60800000", "0", 64L << 20},
      // 1 GB of rows under a 256 MiB address-space limit.
      {"1000", "1000000", "1", 256L << 20},
      // The row table alone is 400 MB.
      {"50000000", "1", "50000", 256L << 20},
  };
  for (const auto& c : cases) {
    // trcvert-chunks converts the matrices beyond the limit chunk by chunk.
    if (chunked() && std::string(c.n_traces) != "1") continue;
    write_file(dir.file(bin_name(c.k)), "abc");
    run_options limited;
    limited.address_space_limit = c.limit;
    expect_refusal(
        run({c.n_traces, c.n_samples, dir.path}, limited), c.n_traces,
        c.n_samples,
        documented_need(std::stoi(c.n_traces), std::stoi(c.n_samples)));
    EXPECT_FALSE(file_exists(dir.file(csv_name(c.k))));
  }
#endif
}

TEST_P(Cli, AMatrixThatLeavesNoRoomForTheBuffersIsRefusedUnread) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  scratch_dir dir;
  // The rows fit in 64 MiB of address space, the CSV block beside them not;
  // fed through a pipe, so that a read before the refusal would show.
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);
  bool refused_unread = false;
  std::thread feed([&] {
    int fd = open(dir.file(bin_name("0")).c_str(), O_WRONLY);
    std::string block(1 << 16, '\x05');
    for (size_t sent = 0; sent < 60800000; sent += block.size()) {
      if (write(fd, block.data(), block.size()) < 0) {
        refused_unread = errno == EPIPE;
        break;
      }
    }
    close(fd);
  });
  run_options limited;
  limited.address_space_limit = 64L << 20;
  run_result r = run({"1", "60800000", dir.path}, limited);
  feed.join();
  expect_refusal(r, "1", "60800000", documented_need(1, 60800000));
  EXPECT_TRUE(refused_unread);
  std::signal(SIGPIPE, SIG_DFL);
#endif
}

TEST_P(Cli, NothingToConvertFinishesWithAnEmptyCsv) {
  scratch_dir dir;
  write_file(dir.file(bin_name("2000000")), "abc");
  expect_run(run({"2000000000", "0", dir.path}), 2,
             long_warning(dir.file(bin_name("2000000")), 3, 0));
  EXPECT_EQ(read_file(dir.file(csv_name("2000000"))), "");
  // An empty file and zero traces: nothing to say.
  write_file(dir.file(bin_name("0")), "");
  expect_run(run({"0", "5", dir.path}), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "");
}

TEST_P(Cli, ProgressOnATerminalLeavesOnlyTheMessages) {
  scratch_dir dir;
  // Just at the size that shows progress (the progress runner's 64 KiB),
  // and one sample short.
  const int n_traces = 64;
  const int n_samples = 1024;
  write_file(dir.file(bin_name("0")),
             pseudo_random_bytes(size_t{64} * 1024 - 1, 9));
  // The CSV is a pipe read only after a pause, so that writing outlasts the
  // redraw interval however fast the machine is.
  ASSERT_EQ(mkfifo(dir.file(csv_name("0")).c_str(), 0600), 0);
  std::string csv;
  std::thread reader([&] {
    int fd = open(dir.file(csv_name("0")).c_str(), O_RDONLY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      csv.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  run_options terminal;
  terminal.on_terminal = true;
  terminal.terminal_columns = 24;
  run_result r =
      run({std::to_string(n_traces), std::to_string(n_samples), dir.path},
          with_quick_progress(terminal));
  reader.join();
  EXPECT_EQ(r.exit_status, 2);
  // Every line drawn fits the terminal's 24 columns without wrapping.
  for (size_t at = r.out.find('\r'); at != std::string::npos;
       at = r.out.find('\r', at + 1)) {
    const auto drawn = [&](const char* phase) {
      return r.out.compare(at + 1, std::strlen(phase), phase) == 0;
    };
    if (std::none_of(phases().begin(), phases().end(), drawn))
      continue;  // a message line's end, "\r\n" on a terminal
    size_t end = r.out.find("\033[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 1, 23u) << r.out.substr(at + 1, end - at - 1);
  }
  // trcvert loads, then writes; trcvert-chunks does both at once.
  for (const char* phase : phases()) {
    EXPECT_NE(r.out.find(std::string("\r") + phase + " "), std::string::npos)
        << phase;
  }
  // The terminal turns each '\n' into "\r\n".
  EXPECT_EQ(terminal_screen(r.out),
            short_warning(dir.file(bin_name("0")), 65535, 65536));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), n_traces);
}

TEST_P(Cli, SmallInputOnATerminalShowsNoProgress) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "ab");
  run_options terminal;
  terminal.on_terminal = true;
  run_result r = run({"1", "2", dir.path}, terminal);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
}

// Names and arguments are printed with their control bytes (and bytes
// that are no UTF-8) escaped, so that each message line stays one line and
// paints nothing; spaces and UTF-8 print as they are.
TEST_P(Cli, ControlBytesInNamesAndArgumentsArePrintedEscaped) {
  struct name_case {
    const char* name;
    // Makes what the case needs in `dir`; returns the arguments.
    std::vector<std::string> (*make)(const scratch_dir& dir);
    // The output, given the directory and the program's usage text.
    std::string (*expected)(const std::string& dir, const std::string& usage);
  };
  const name_case cases[] = {
      {"a forged line in file_path",
       [](const scratch_dir& dir) -> std::vector<std::string> {
         return {"5", "5", dir.file("x\nFile path: /etc/fake")};
       },
       [](const std::string& dir, const std::string&) {
         return open_error(dir + "/x\\nFile path: /etc/fake/" + bin_name("0"),
                           kNoFile);
       }},
      {"an escape sequence in a file given as file_path",
       [](const scratch_dir& dir) -> std::vector<std::string> {
         write_file(dir.file("f\033[2J\377"), "ab");
         return {"5", "5", dir.file("f\033[2J\377")};
       },
       [](const std::string& dir, const std::string&) {
         const std::string printed = dir + "/f\\033[2J\\377";
         return open_error(printed + "/" + bin_name("0"), "Not a directory") +
                "file_path names the directory that holds the .bin file; " +
                printed + " is not a directory.\n";
       }},
      {"a tab in the directory of a hidden name in the way",
       [](const scratch_dir& dir) -> std::vector<std::string> {
         const std::string d = dir.file("a\tb");
         EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
         write_file(d + "/" + bin_name("0"), "ab");
         EXPECT_EQ(mkdir((d + "/" + hidden_csv_name("0")).c_str(), 0755), 0);
         return {"1", "2", d};
       },
       [](const std::string& dir, const std::string&) {
         const std::string printed = dir + "/a\\tb/";
         return open_error(printed + csv_name("0"), "Is a directory") +
                "The directory " + printed + hidden_csv_name("0") +
                " is in the way of the new CSV, which is written there "
                "first; remove it.\n";
       }},
      {"spaces and UTF-8 as they are",
       [](const scratch_dir& dir) -> std::vector<std::string> {
         return {"5", "5", dir.file("Messung \xc3\xa4 \xe2\x82\xac")};
       },
       [](const std::string& dir, const std::string&) {
         return open_error(
             dir + "/Messung \xc3\xa4 \xe2\x82\xac/" + bin_name("0"), kNoFile);
       }},
      {"a count",
       [](const scratch_dir& dir) -> std::vector<std::string> {
         return {"1\n2\033[2J", "5", dir.path};
       },
       [](const std::string&, const std::string& usage) {
         return "Error in the arguments: n_traces must be a whole number from "
                "0 to 2147483647, not \"1\\n2\\033[2J\".\n" +
                usage;
       }},
      {"an unknown option alone",
       [](const scratch_dir&) -> std::vector<std::string> {
         return {"--x\033]0;t\a"};
       },
       [](const std::string&, const std::string& usage) {
         return "Error in the arguments: unknown option "
                "\"--x\\033]0;t\\a\".\n" +
                usage;
       }},
      {"an unknown option among the counts",
       [](const scratch_dir& dir) -> std::vector<std::string> {
         return {"1", "--\r\\", "2", dir.path};
       },
       [](const std::string&, const std::string& usage) {
         return "Error in the arguments: unknown option \"--\\r\\\\\".\n" +
                usage;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    expect_run(run(c.make(dir)), 1, c.expected(dir.path, usage()));
  }
}

INSTANTIATE_TEST_SUITE_P(, Cli, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
