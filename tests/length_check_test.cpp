// A .bin whose length does not match the counts, as both programs report
// it: --strict makes it an error that keeps the old CSV, a refusal for
// memory or disk names the file's size beside the counts' so that a count
// typo shows, and the mistakes a new user makes with the arguments (an
// option misspelt, the .bin itself as file_path) are named.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

struct program_case {
  const char* name;
  const char* path;
  std::string usage;
};

const program_case kPrograms[] = {
    {"trcvert", TRCVERT_BINARY, usage_text()},
    {"trcvert-chunks", TRCVERT_CHUNKS_BINARY,
     "Usage:\n./trcvert-chunks n_traces n_samples file_path "
     "[traces_per_chunk]\n"},
};

constexpr int kTraces = 1000;
constexpr int kSamples = 400;
constexpr uint64_t kExpected = uint64_t{kTraces} * kSamples;
const std::string kOldCsv = "9,8,7\n6,5,4\n";

run_result run(const program_case& p, const std::vector<std::string>& args,
               run_options options = {}) {
  options.program = p.path;
  return run_trcvert(args, options);
}

// What --strict prints for a .bin of `holds` bytes ("more than N" for a
// pipe that runs past the counts).
std::string strict_error(const std::string& bin, const std::string& holds,
                         bool longer) {
  return std::string("Error: power traces file is ") +
         (longer ? "longer" : "shorter") +
         " than expected!\nFile path: " + bin + "\nThe file holds " + holds +
         " bytes; the counts ask for " + std::to_string(kExpected) + ".\n";
}

std::string size_line(uint64_t holds, uint64_t expected) {
  return "The file holds " + std::to_string(holds) +
         " bytes; the counts ask for " + std::to_string(expected) + ".\n";
}

// A directory holding a .bin of `data` and an old CSV beside it.
struct trace_set {
  scratch_dir dir;
  std::string bin = dir.file(bin_name("1"));
  std::string csv = dir.file(csv_name("1"));
  explicit trace_set(const std::string& data) {
    write_file(bin, data);
    write_file(csv, kOldCsv);
  }
};

void expect_old_csv_kept(const trace_set& set) {
  EXPECT_EQ(read_file(set.csv), kOldCsv);
  EXPECT_TRUE(hidden_csv_files(set.dir.path).empty());
}

// --strict before, between and after the counts, and after file_path.
std::vector<std::vector<std::string>> strict_placements(const std::string& d) {
  const std::string n = std::to_string(kTraces);
  const std::string m = std::to_string(kSamples);
  return {{"--strict", n, m, d},
          {n, "--strict", m, d},
          {n, m, "--strict", d},
          {n, m, d, "--strict"}};
}

TEST(LengthCheck, StrictRefusesAShortOrLongFileAndConvertsAMatchingOne) {
  struct size_case {
    const char* what;
    uint64_t size;
  };
  const size_case sizes[] = {
      {"short", 1000}, {"long", kExpected + kSamples}, {"matching", kExpected}};
  for (const program_case& p : kPrograms) {
    for (const size_case& s : sizes) {
      const std::string data = pseudo_random_bytes(s.size, 3);
      trace_set set(data);
      for (const auto& args : strict_placements(set.dir.path)) {
        SCOPED_TRACE(std::string(p.name) + ", " + s.what + ", " + args[0] +
                     " " + args[1] + " " + args[2] + " " + args[3]);
        const run_result r = run(p, args);
        if (s.size == kExpected) {
          expect_run(r, 0, "");
          EXPECT_EQ(read_file(set.csv), reference_csv(data, kTraces, kSamples));
          EXPECT_TRUE(hidden_csv_files(set.dir.path).empty());
          write_file(set.csv, kOldCsv);
          continue;
        }
        expect_run(
            r, 1,
            strict_error(set.bin, std::to_string(s.size), s.size > kExpected));
        expect_old_csv_kept(set);
      }
    }
  }
}

TEST(LengthCheck, WithoutStrictAShortOrLongFileIsStillAWarning) {
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const std::string short_data = pseudo_random_bytes(1000, 4);
    trace_set short_set(short_data);
    expect_run(run(p, {"1000", "400", short_set.dir.path}), 2,
               short_warning(short_set.bin, 1000, kExpected));
    EXPECT_EQ(read_file(short_set.csv),
              reference_csv(short_data, kTraces, kSamples));

    const std::string long_data = pseudo_random_bytes(kExpected + 400, 5);
    trace_set long_set(long_data);
    expect_run(run(p, {"1000", "400", long_set.dir.path}), 2,
               long_warning(long_set.bin, kExpected + 400, kExpected));
    EXPECT_EQ(read_file(long_set.csv),
              reference_csv(long_data, kTraces, kSamples));
  }
}

// A pipe has no size: a short one is known at its end, a long one once a
// byte past the counts arrives, whatever more the writer had.
TEST(LengthCheck, StrictRefusesAPipeThatEndsShortOrRunsLong) {
  std::signal(SIGPIPE, SIG_IGN);
  struct pipe_case {
    uint64_t sent;
    std::string holds;
    bool longer;
  };
  const pipe_case cases[] = {
      {1000, "1000", false},
      {kExpected + 4096, "more than " + std::to_string(kExpected), true},
  };
  for (const program_case& p : kPrograms) {
    for (const pipe_case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(c.sent));
      scratch_dir dir;
      const std::string bin = dir.file(bin_name("1"));
      const std::string csv = dir.file(csv_name("1"));
      write_file(csv, kOldCsv);
      ASSERT_EQ(mkfifo(bin.c_str(), 0600), 0);
      const std::string data = pseudo_random_bytes(c.sent, 6);
      std::thread feed([&] {
        const int fd = open(bin.c_str(), O_WRONLY);
        for (size_t sent = 0; fd >= 0 && sent < data.size();) {
          const ssize_t n = write(fd, data.data() + sent, data.size() - sent);
          if (n < 0) break;  // the reader has gone: EPIPE
          sent += static_cast<size_t>(n);
        }
        if (fd >= 0) close(fd);
      });
      const run_result r = run(p, {"--strict", "1000", "400", dir.path});
      // A run that never opened the pipe leaves the writer waiting for a
      // reader: one that comes and goes lets it end.
      close(open(bin.c_str(), O_RDONLY | O_NONBLOCK));
      feed.join();
      expect_run(r, 1, strict_error(bin, c.holds, c.longer));
      EXPECT_EQ(read_file(csv), kOldCsv);
      EXPECT_TRUE(hidden_csv_files(dir.path).empty());
    }
  }
  std::signal(SIGPIPE, SIG_DFL);
}

// 2147483647 typed for 400: the refusal says the file is far smaller than
// the counts, not only that memory is short.
TEST(LengthCheck, AMemoryRefusalNamesTheFileSizeWhereTheCountsDoNotMatchIt) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  run_options limited;
  limited.address_space_limit = 256L << 20;
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    trace_set set(pseudo_random_bytes(kExpected, 7));
    run_result r = run(p, {"1000", "2147483647", set.dir.path}, limited);
    const std::string last = size_line(kExpected, 1000ULL * 2147483647ULL);
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    ASSERT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    r.out.resize(r.out.size() - last.size());
    expect_allocation_refusal(r, "1000", "2147483647", {},
                              p.path == kPrograms[1].path ? "?" : "");
    expect_old_csv_kept(set);
  }
#endif
}

// 2147483647 typed for 1000 traces: trcvert-chunks holds a chunk of a
// megabyte, which fits, and the CSV of at least 4 TB does not; the disk
// refusal names the sizes too, an empty file's 0 bytes among them.
TEST(LengthCheck, ADiskRefusalNamesTheFileSizeWhereTheCountsDoNotMatchIt) {
  for (const uint64_t holds : {kExpected, uint64_t{0}}) {
    SCOPED_TRACE(holds);
    scratch_dir dir;
    const std::string csv = dir.file(csv_name("2147483"));
    write_file(dir.file(bin_name("2147483")), pseudo_random_bytes(holds, 13));
    write_file(csv, kOldCsv);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= (uint64_t{1} << 42))
      GTEST_SKIP() << "the scratch file system has room for 4 TiB of CSV";
    const run_result r = run(kPrograms[1], {"2147483647", "1000", dir.path});
    const std::string head =
        "Error in writing power traces file!\nFile path: " + csv +
        "\nIt needs at least ";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const std::string last = size_line(holds, 2147483647ULL * 1000ULL);
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    EXPECT_EQ(read_file(csv), kOldCsv);
    EXPECT_TRUE(hidden_csv_files(dir.path).empty());
  }
}

TEST(LengthCheck, AMemoryRefusalForMatchingCountsHasNoSizeLine) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  // 13 MB of rows under a 12 MiB address-space limit, the file as large as
  // the counts say.
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100 * 131073, 8));
  run_options limited;
  limited.address_space_limit = 12L << 20;
  const run_result r = run(kPrograms[0], {"100", "131073", dir.path}, limited);
  expect_allocation_refusal(r, "100", "131073");
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
#endif
}

TEST(LengthCheck, AMisspeltOptionIsUnknownWhereverItStands) {
  for (const program_case& p : kPrograms) {
    trace_set set(pseudo_random_bytes(kExpected, 9));
    const std::string d = set.dir.path;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--stirct", "1000", "400", d},
             {"1000", "400", d, "--stirct"},
             {"1000", "--stirct", "400", d},
             // The first of two is named.
             {"--stirct", "1000", "--bar", "400", d}}) {
      SCOPED_TRACE(std::string(p.name) + ", " + args[0] + " " + args[1]);
      expect_run(
          run(p, args), 1,
          "Error in the arguments: unknown option \"--stirct\".\n" + p.usage);
      expect_old_csv_kept(set);
    }
  }
}

TEST(LengthCheck, ADirectoryWhoseNameStartsWithDashesIsGivenAsDotSlash) {
  scratch_dir parent;
  const std::string data = pseudo_random_bytes(kExpected, 10);
  ASSERT_EQ(mkdir(parent.file("--strict").c_str(), 0700), 0);
  write_file(parent.file("--strict/" + bin_name("1")), data);
  // The name is relative to the working directory, as a user types it.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(parent.path.c_str()), 0);
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    expect_run(run(p, {"1000", "400", "./--strict"}), 0, "");
    EXPECT_EQ(read_file(parent.file("--strict/" + csv_name("1"))),
              reference_csv(data, kTraces, kSamples));
  }
  ASSERT_EQ(chdir(here), 0);
}

TEST(LengthCheck, TheBinItselfAsFilePathIsNamedNotADirectory) {
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    trace_set set(pseudo_random_bytes(kExpected, 11));
    expect_run(run(p, {"1000", "400", set.bin}), 1,
               open_error(set.bin + "/" + bin_name("1"), "Not a directory") +
                   "file_path names the directory that holds the .bin file; " +
                   set.bin + " is not a directory.\n");
    expect_old_csv_kept(set);
  }
}

TEST(LengthCheck, ADirectoryInTheWayOfTheHiddenFileIsNamed) {
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    trace_set set(pseudo_random_bytes(kExpected, 12));
    const std::string in_the_way = set.dir.file(hidden_csv_name("1"));
    ASSERT_EQ(mkdir(in_the_way.c_str(), 0700), 0);
    expect_run(run(p, {"1000", "400", set.dir.path}), 1,
               open_error(set.csv, "Is a directory") + "The directory " +
                   in_the_way +
                   " is in the way of the new CSV, which is written there "
                   "first; remove it.\n");
    EXPECT_EQ(read_file(set.csv), kOldCsv);
    struct stat st {};
    EXPECT_EQ(stat(in_the_way.c_str(), &st), 0);  // not removed
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

}  // namespace
