// What a failed or ended run tells of a CSV it writes in place (another
// user's CSV, a CSV that is a mount point): once the file was emptied for
// the text, the old CSV is gone, and the report's last line (or, for a
// signal, the only line) says the CSV is cut short; before that the file is
// as it was and nothing more is said. Each case runs once per program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using InPlaceReport = contract_test;

const std::string kCutShort = cut_short_notice();

// How the CSV comes to be written in place.
enum class in_place_way {
  another_users,  // root's CSV in a shared directory, converted by nobody
  mount_point,    // a file bound over the CSV's name, converted by root
};

// The CSV for `k` thousand traces, holding `old`, that a run must write in
// place, beside its .bin of `bin` bytes; `who` converts it. `skip_reason` says
// why it cannot be had.
struct in_place_csv {
  scratch_dir dir;
  scratch_dir elsewhere;
  std::string path;
  run_options who;
  bool mounted = false;
  std::string skip_reason;

  in_place_csv(in_place_way way, const std::string& k, const std::string& bin,
               const std::string& old)
      : path(dir.file(csv_name(k))) {
    if (geteuid() != 0) {
      skip_reason = "a second user and a bind mount need root";
      return;
    }
    write_file(dir.file(bin_name(k)), bin);
    chmod(dir.file(bin_name(k)).c_str(), 0644);
    write_file(path, old);
    chmod(path.c_str(), 0666);
    if (way == in_place_way::another_users) {
      chmod(dir.path.c_str(), 0777);
      who.user = kNobody;
      return;
    }
    write_file(elsewhere.file("bound.csv"), old);
    if (mount(elsewhere.file("bound.csv").c_str(), path.c_str(), nullptr,
              MS_BIND, nullptr) != 0) {
      skip_reason = std::string("cannot bind a file: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~in_place_csv() {
    if (mounted) umount(path.c_str());
  }
  in_place_csv(const in_place_csv&) = delete;
  in_place_csv& operator=(const in_place_csv&) = delete;

  ino_t inode() const {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// An old CSV far longer than the new one, so that text written over it
// without emptying it first would leave its end behind.
const std::string kOldCsv(100000, '7');

// `inject` for the system calls on `path` alone.
std::vector<std::string> strace_on_path(const std::string& path,
                                        const std::string& call,
                                        const std::string& inject) {
  std::vector<std::string> prefix = strace_injecting(call + ":" + inject);
  prefix.insert(prefix.begin() + 1, {"-P", path, "-e", "trace=" + call});
  return prefix;
}

TEST_P(InPlaceReport, AWriteFailureAfterTheTextBeganSaysTheCsvIsCutShort) {
  struct way_case {
    const char* name;
    in_place_way way;
  };
  const way_case cases[] = {
      {"another user's CSV", in_place_way::another_users},
      {"a CSV that is a mount point", in_place_way::mount_point},
  };
  constexpr long kLimit = 4096;
  const std::string data = pseudo_random_bytes(20 * 1000, 7);
  const std::string expected = reference_csv(data, 20, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_place_csv csv(c.way, "0", data, kOldCsv);
    if (!csv.skip_reason.empty()) GTEST_SKIP() << csv.skip_reason;
    const ino_t inode = csv.inode();
    // ulimit -f: the write past the limit fails with EFBIG.
    run_options limited = csv.who;
    limited.file_size_limit = kLimit;
    const run_result r = run({"20", "1000", csv.dir.path}, limited);
    expect_run(r, 1, write_error(csv.path, "File too large") + kCutShort);
    EXPECT_EQ(read_file(csv.path), expected.substr(0, kLimit));
    EXPECT_EQ(csv.inode(), inode);
    EXPECT_EQ(hidden_csv_files(csv.dir.path), std::vector<std::string>{});
  }
}

TEST_P(InPlaceReport, ASignalSaysTheCsvIsCutShortOnceItWasEmptied) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  // Text of several of the writer's blocks, so that the first write is not
  // the last.
  const std::string data = pseudo_random_bytes(1000 * 1000, 8);
  const std::string expected = reference_csv(data, 1000, 1000);
  // What the CSV is after the signal.
  enum class left { old_csv, cut_short, whole };
  struct moment_case {
    const char* call;  // SIGTERM arrives as the run first makes this call
    bool on_bin;       // on the .bin, not on the CSV
    left csv;
  };
  const left read_leaves = chunked() ? left::cut_short : left::old_csv;
  const moment_case cases[] = {
      // Locking the CSV as it is opened: nothing is said, the CSV stays.
      {"flock", false, left::old_csv},
      // Reading the .bin: trcvert loads it all before it empties the CSV,
      // trcvert-chunks empties it first.
      {"read", true, read_leaves},
      // Emptying it for the text, or its first block of text.
      {"ftruncate", false, left::cut_short},
      {"write", false, left::cut_short},
      // Closing it, flushed whole.
      {"close", false, left::whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    in_place_csv csv(in_place_way::another_users, "1", data, kOldCsv);
    if (!csv.skip_reason.empty()) GTEST_SKIP() << csv.skip_reason;
    run_options traced = csv.who;
    traced.command_prefix =
        strace_on_path(c.on_bin ? csv.dir.file(bin_name("1")) : csv.path,
                       c.call, "signal=SIGTERM:when=1");
    const run_result r = run({"1000", "1000", csv.dir.path}, traced);
    // strace ends as its child did: by the signal, or with 128 + it.
    EXPECT_TRUE(r.signal == SIGTERM || r.exit_status == 128 + SIGTERM)
        << described(r);
    EXPECT_EQ(r.out, c.csv == left::cut_short ? kCutShort : std::string());
    EXPECT_EQ(r.err, "");
    const std::string text = read_file(csv.path);
    if (c.csv == left::cut_short) {
      EXPECT_LT(text.size(), expected.size());
      EXPECT_EQ(text, expected.substr(0, text.size()));
    } else {
      EXPECT_EQ(text, c.csv == left::whole ? expected : kOldCsv);
    }
  }
}

// True once `done` holds, checked every millisecond for up to ten seconds.
template <typename F>
bool becomes_true(F done) {
  for (int ms = 0; ms < 10000; ++ms) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

// The .bin a named pipe, fed the first 4 of 10 traces and then kept open:
// trcvert waits for the rest as it loads, before the CSV is emptied;
// trcvert-chunks, in chunks of 2, emptied it before it read them. SIGTERM
// then tells of the CSV only where it was emptied.
TEST_P(InPlaceReport, ASignalWhileTheBinIsAwaitedTellsOnlyOfAnEmptiedCsv) {
  in_place_csv csv(in_place_way::another_users, "0", "", kOldCsv);
  if (!csv.skip_reason.empty()) GTEST_SKIP() << csv.skip_reason;
  const std::string bin = csv.dir.file(bin_name("0"));
  ASSERT_EQ(unlink(bin.c_str()), 0);
  ASSERT_EQ(mkfifo(bin.c_str(), 0644), 0);
  const int feed = open(bin.c_str(), O_RDWR);
  ASSERT_GE(feed, 0);
  const std::string fed = pseudo_random_bytes(4 * 100, 9);
  const std::string text = reference_csv(fed, 4, 100);
  run_options waiting = csv.who;
  waiting.while_running = [&](int pid) {
    ASSERT_EQ(write(feed, fed.data(), fed.size()),
              static_cast<ssize_t>(fed.size()));
    EXPECT_TRUE(becomes_true([&] {
      int unread = -1;
      return ioctl(feed, FIONREAD, &unread) == 0 && unread == 0;
    })) << "the run did not read the traces fed";
    kill(pid, SIGTERM);
  };
  std::vector<std::string> args = {"10", "100", csv.dir.path};
  if (chunked()) args.push_back("2");
  const run_result r = run(args, waiting);
  close(feed);
  EXPECT_EQ(r.signal, SIGTERM) << described(r);
  EXPECT_EQ(r.out, chunked() ? kCutShort : std::string());
  EXPECT_EQ(r.err, "");
  // Of trcvert-chunks' text, what its writer had passed on.
  const std::string left = read_file(csv.path);
  if (chunked())
    EXPECT_EQ(left, text.substr(0, left.size()));
  else
    EXPECT_EQ(left, kOldCsv);
}

TEST_P(InPlaceReport, ARefusalBeforeTheTextBeganLeavesTheCsvAsItWas) {
  in_place_csv csv(in_place_way::another_users, "0", "\x01\x02", kOldCsv);
  if (!csv.skip_reason.empty()) GTEST_SKIP() << csv.skip_reason;
  // trcvert-chunks is given a chunk of all the traces, refused likewise.
  std::vector<std::string> args = {"999", "2000000000", csv.dir.path};
  if (chunked()) args.push_back("999");
  const run_result r = run(args, csv.who);
  expect_allocation_refusal(r, "999", "2000000000");
  EXPECT_EQ(r.out.find(kCutShort), std::string::npos) << r.out;
  EXPECT_EQ(read_file(csv.path), kOldCsv);
}

// A CSV that cannot be emptied for its text is a write error, and stays
// whole: nothing is written over it.
TEST_P(InPlaceReport, AFailedTruncateIsAWriteErrorAndLeavesTheCsvWhole) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  in_place_csv csv(in_place_way::another_users, "0", "\x01\x02", kOldCsv);
  if (!csv.skip_reason.empty()) GTEST_SKIP() << csv.skip_reason;
  run_options traced = csv.who;
  traced.command_prefix = strace_on_path(csv.path, "ftruncate", "error=EIO");
  expect_run(run({"1", "2", csv.dir.path}, traced), 1,
             write_error(csv.path, "Input/output error"));
  EXPECT_EQ(read_file(csv.path), kOldCsv);
}

INSTANTIATE_TEST_SUITE_P(, InPlaceReport, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
