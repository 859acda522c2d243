// --gzip: the CSV written as a .csv.gz, whose text is byte for byte the CSV
// the same run writes without it, under the same contract: the old file
// kept on every failure, no hidden file left, pipes written as a stream.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using GzipOutput = contract_test;

const std::string kOldGz = "an old .csv.gz\n";

std::string gz_name(const std::string& k) { return csv_name(k) + ".gz"; }

// The text `gz` decompresses to, by zcat (every gzip member in turn); the
// decompressor's complaint where it is no gzip file.
std::string zcat(const std::string& gz) {
  scratch_dir place;
  const std::string text = place.file("text");
  const std::string command =
      "/bin/zcat '" + gz + "' > '" + text + "' 2> '" + text + ".err'";
  if (std::system(command.c_str()) != 0)
    return "zcat failed: " + read_file(text + ".err");
  return read_file(text);
}

// `text` with each `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct gzip_shape {
  const char* name;
  int n_traces;
  int n_samples;
  size_t bin_bytes;       // shorter or longer than the counts for those cases
  const char* per_chunk;  // trcvert-chunks' fourth argument, or ""
};

// One trace; one sample; rows longer than a block, cut in parts; several
// chunks; short and long files; no samples at all.
const gzip_shape kShapes[] = {
    {"one trace", 1, 5000, 5000, ""},
    {"one sample", 3000, 1, 3000, ""},
    {"long rows in parts", 3, 400000, 1200000, ""},
    {"one row longer than a block", 1, 700001, 700001, ""},
    {"several chunks", 5000, 300, 1500000, "700"},
    {"short file", 2000, 50, 77777, ""},
    {"long file", 2000, 50, 123456, ""},
    {"no traces", 0, 50, 0, ""},
};

TEST_P(GzipOutput, DecompressesToThePlainRunsCsvOnEveryShape) {
  for (const gzip_shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::string k = std::to_string(s.n_traces / 1000);
    const std::string data = pseudo_random_bytes(s.bin_bytes, 35);
    std::vector<std::string> args = {std::to_string(s.n_traces),
                                     std::to_string(s.n_samples)};
    scratch_dir plain;
    write_file(plain.file(bin_name(k)), data);
    std::vector<std::string> plain_args = args;
    plain_args.push_back(plain.path);
    if (chunked() && s.per_chunk[0] != '\0') plain_args.push_back(s.per_chunk);
    const run_result expected = run(plain_args);
    scratch_dir dir;
    write_file(dir.file(bin_name(k)), data);
    write_file(dir.file(csv_name(k)), "the plain CSV\n");
    std::vector<std::string> gzip_args = {"--gzip", args[0], args[1], dir.path};
    if (chunked() && s.per_chunk[0] != '\0') gzip_args.push_back(s.per_chunk);
    const run_result r = run(gzip_args);
    // The same status and messages: those of a short or long file name the
    // .bin, which is the same file in another directory.
    EXPECT_EQ(r.exit_status, expected.exit_status) << described(r);
    EXPECT_EQ(r.out, replaced(expected.out, plain.path, dir.path));
    const std::string csv = read_file(plain.file(csv_name(k)));
    EXPECT_EQ(csv, reference_csv(data, s.n_traces, s.n_samples));
    EXPECT_EQ(zcat(dir.file(gz_name(k))), csv);
    EXPECT_EQ(read_file(dir.file(csv_name(k))), "the plain CSV\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST_P(GzipOutput, CombinesWithStrictAnywhereAmongTheArguments) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(99, 3));
  write_file(dir.file(gz_name("0")), kOldGz);
  // A file one byte short: refused, and the old .csv.gz stays.
  const run_result refused = run({"10", "--strict", "10", "--gzip", dir.path});
  EXPECT_EQ(refused.exit_status, 1) << described(refused);
  EXPECT_EQ(read_file(dir.file(gz_name("0"))), kOldGz);
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100, 3));
  expect_run(run({"10", "10", dir.path, "--gzip", "--strict"}), 0, "");
  EXPECT_EQ(zcat(dir.file(gz_name("0"))),
            reference_csv(pseudo_random_bytes(100, 3), 10, 10));
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
}

TEST_P(GzipOutput, TheNewFileKeepsTheOldOnesMode) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(dir.file(gz_name("0")), kOldGz);
  ASSERT_EQ(chmod(dir.file(gz_name("0")).c_str(), 0604), 0);
  expect_run(run({"--gzip", "2", "1", dir.path}), 0, "");
  EXPECT_EQ(zcat(dir.file(gz_name("0"))), "1\n2\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.file(gz_name("0")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_P(GzipOutput, ASignalMidRunLeavesTheOldFileAndNoHiddenFile) {
  scratch_dir dir;
  write_file(dir.file(gz_name("0")), kOldGz);
  // An input that never ends: the run is still at work when signalled.
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  const int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  ASSERT_EQ(write(feed, "\x01\x02", 2), 2);
  run_options options;
  bool signalled = false;
  options.while_running = [&](int pid) {
    signalled = signal_once_writing(dir.path, pid, SIGTERM);
  };
  const run_result r = run({"--gzip", "10", "10", dir.path}, options);
  close(feed);
  EXPECT_TRUE(signalled);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(read_file(dir.file(gz_name("0"))), kOldGz);
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST_P(GzipOutput, TheHiddenFileIsNamedAfterTheCsvGz) {
  scratch_dir dir;
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  const int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  run_options options;
  std::vector<std::string> hidden;
  options.while_running = [&](int pid) {
    if (wait_for_hidden_csv(dir.path)) hidden = hidden_csv_files(dir.path);
    kill(pid, SIGTERM);
  };
  run({"--gzip", "10", "10", dir.path}, options);
  close(feed);
  EXPECT_EQ(hidden, std::vector<std::string>{"." + gz_name("0") + ".trcvert"});
}

TEST_P(GzipOutput, AFullDiskIsAnErrorThatKeepsTheOldFile) {
  loop_file_system fs(8, {"-q", "-F"});
  if (fs.mount_point.empty()) GTEST_SKIP() << fs.skip_reason;
  const std::string dir = fs.mount_point;
  // Random samples: about 4 MiB of members, more than the room left.
  write_file(dir + "/" + bin_name("5"), pseudo_random_bytes(5000 * 1000, 9));
  write_file(dir + "/" + gz_name("5"), kOldGz);
  std::vector<std::string> args = {"--gzip", "5000", "1000", dir};
  const run_result r = run(args);
  expect_run(r, 1,
             write_error(dir + "/" + gz_name("5"), "No space left on device"));
  EXPECT_EQ(read_file(dir + "/" + gz_name("5")), kOldGz);
  EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
}

TEST_P(GzipOutput, TheDiskCheckAsksForTheLeastACompressedCsvTakes) {
  loop_file_system fs(8, {"-q", "-F"});
  if (fs.mount_point.empty()) GTEST_SKIP() << fs.skip_reason;
  const std::string dir = fs.mount_point;
  // Zeros: 10 MB of CSV at the least, which the disk cannot take, but the
  // members of "0,0,...": a few kilobytes.
  write_file(dir + "/" + bin_name("5"), std::string(5000 * 1000, '\0'));
  const run_result plain = run({"5000", "1000", dir});
  EXPECT_EQ(plain.exit_status, 1) << described(plain);
  EXPECT_NE(plain.out.find("on its file system"), std::string::npos)
      << plain.out;
  expect_run(run({"--gzip", "5000", "1000", dir}), 0, "");
  EXPECT_EQ(zcat(dir + "/" + gz_name("5")),
            reference_csv(std::string(5000 * 1000, '\0'), 5000, 1000));
}

TEST_P(GzipOutput, ANamedPipeAsOutputGetsAGzipStream) {
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(3000 * 700, 8);
  write_file(dir.file(bin_name("3")), data);
  ASSERT_EQ(mkfifo(dir.file(gz_name("3")).c_str(), 0600), 0);
  std::string stream;
  std::thread drain([&] { stream = read_file(dir.file(gz_name("3"))); });
  const run_result r = run({"3000", "700", dir.path, "--gzip"});
  // A run that ended before it opened the pipe leaves the drain waiting
  // for a writer: opened here, without waiting, the drain goes on.
  const int end = open(dir.file(gz_name("3")).c_str(), O_WRONLY | O_NONBLOCK);
  if (end >= 0) close(end);
  drain.join();
  expect_run(r, 0, "");
  write_file(dir.file("stream.gz"), stream);
  EXPECT_EQ(zcat(dir.file("stream.gz")), reference_csv(data, 3000, 700));
}

TEST_P(GzipOutput, CheckLooksAtTheCsvGzAndWritesNothing) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100, 4));
  // A directory where the .csv.gz would go: the check refuses it as the
  // run does, though a plain .csv could be written.
  ASSERT_EQ(mkdir(dir.file(gz_name("0")).c_str(), 0700), 0);
  const run_result run_refused = run({"--gzip", "10", "10", dir.path});
  const run_result check_refused =
      run({"--check", "--gzip", "10", "10", dir.path});
  EXPECT_EQ(run_refused.exit_status, 1);
  expect_run(check_refused, 1, run_refused.out);
  EXPECT_NE(check_refused.out.find(gz_name("0")), std::string::npos);
  expect_run(run({"--check", "10", "10", dir.path}), 0, "");
  ASSERT_EQ(rmdir(dir.file(gz_name("0")).c_str()), 0);
  expect_run(run({"--gzip", "--check", "10", "10", dir.path}), 0, "");
  EXPECT_FALSE(file_exists(dir.file(gz_name("0"))));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// A .csv.gz kept in memory (tmpfs) counts what its members take: text
// that would not fit plain fits compressed, and members that do not fit
// are refused as the plain text is, nothing left behind.
TEST_P(GzipOutput, AFileKeptInMemoryCountsItsCompressedBytes) {
  tmpfs_in_cgroup run_in(256 << 20);
  if (!run_in.skip_reason.empty()) GTEST_SKIP() << run_in.skip_reason;
  const scratch_dir& dir = run_in.dir;
  const run_options& inside = run_in.inside;
  // 60 MB of "255,": 240 MB of text, a few hundred kilobytes compressed.
  const std::string bin = dir.file(bin_name("0"));
  write_file(bin, std::string(60 * 1000000, '\xff'));
  if (!chunked()) {
    const run_result plain = run({"60", "1000000", dir.path}, inside);
    expect_refusal(plain, "60", "1000000");
  }
  expect_run(run({"--gzip", "60", "1000000", dir.path}, inside), 0, "");
  std::string line(4 * 1000000, ',');
  for (size_t i = 0; i < line.size(); i += 4) line.replace(i, 3, "255");
  line.back() = '\n';
  const std::string text = zcat(dir.file(gz_name("0")));
  EXPECT_EQ(text.size(), line.size() * 60);
  EXPECT_EQ(text.substr(0, line.size()), line);
  unlink(dir.file(gz_name("0")).c_str());
  // Random samples: members of about 1.4 bytes a sample, more than the
  // room beside the matrix (trcvert) or beside a chunk (trcvert-chunks).
  const char* n_traces = chunked() ? "250" : "120";
  write_file(bin, pseudo_random_bytes(
                      static_cast<size_t>(std::stoi(n_traces)) * 1000000, 6));
  const run_result refused =
      run({"--gzip", n_traces, "1000000", dir.path}, inside);
  unlink(bin.c_str());
  expect_refusal(refused, n_traces, "1000000");
  EXPECT_FALSE(file_exists(dir.file(gz_name("0"))));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, GzipOutput, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
