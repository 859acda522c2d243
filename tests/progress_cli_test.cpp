// What the programs show of their progress, run as a user runs them: on a
// terminal whose output is suspended, on terminals that cannot draw in
// place, and as plain lines in a log (--progress). The runs go through the
// tests' progress runner, so that a few kilobytes show what 64 MiB do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quick_progress.h"
#include "test_support.h"

namespace {

// Comfortably above the runner's threshold: 128 traces of 1 KiB.
constexpr int kTraces = 128;
constexpr int kSamples = 1024;
static_assert(uint64_t{kTraces} * kSamples >= 2 * kQuickProgressMinBytes);

class ProgressCli : public contract_test {
 protected:
  // A run whose .bin is a named pipe in `dir`, fed `data` in two parts:
  // `first` bytes, then, once `between` returns, the rest. Standard output
  // goes to a file, whose text `between` is given a way to read.
  run_result run_fed(
      const scratch_dir& dir, const std::string& k,
      const std::vector<std::string>& args, const std::string& data,
      size_t first,
      const std::function<void(const std::function<std::string()>& shown)>&
          between,
      run_options options = {}) const {
    EXPECT_EQ(mkfifo(dir.file(bin_name(k)).c_str(), 0600), 0);
    scratch_dir capture;
    options.stdout_to = stdout_target::file;
    options.stdout_path = capture.file("stdout");
    const std::string out_path = options.stdout_path;
    options.while_running = [&](int) {
      const int feed = open(dir.file(bin_name(k)).c_str(), O_RDWR);
      write_all(feed, data.substr(0, first));
      // The program may not have opened its standard output yet.
      between([&] {
        return file_exists(out_path) ? read_file(out_path) : std::string();
      });
      write_all(feed, data.substr(first));
      close(feed);
    };
    run_result r = run(args, with_quick_progress(options));
    r.out = read_file(out_path);
    return r;
  }

  static void write_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
};

// Waits (up to 30 seconds) until what `shown` gives holds a match of
// `line`; false if none came.
bool wait_for_line(const std::function<std::string()>& shown,
                   const std::regex& line) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::regex_search(shown(), line)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A plain line as --progress prints it: phase, percent and, once the run
// has done something, the rate and perhaps the time left; nothing else.
const std::regex kPlainLine(
    "^(loading|writing|converting) +[0-9]+%"
    "(  [0-9]+\\.[0-9] MB/s(  [0-9:]+ left)?)?$");

// Suspended output (Ctrl-S) holds up neither the conversion nor its end:
// the run ends with its usual status and an exact CSV, the line it could
// not show dropped.
TEST_P(ProgressCli, APausedTerminalNeverStopsTheConversion) {
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(kTraces * kSamples, 5);
  write_file(dir.file(bin_name("0")), data);
  run_options options;
  options.on_terminal = true;
  options.terminal_output_stopped = true;
  const run_result r =
      run({std::to_string(kTraces), std::to_string(kSamples), dir.path},
          with_quick_progress(options));
  EXPECT_EQ(r.exit_status, 0) << described(r);
  EXPECT_EQ(read_file(dir.file(csv_name("0"))),
            reference_csv(data, kTraces, kSamples));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// A signal that ends the run on a paused terminal ends it at once: the
// erase the terminal does not take is skipped, the hidden file is gone and
// the old CSV kept. Paused before the run starts (no line ever shown), and
// once it has shown its line (whose erase the terminal then cannot take).
TEST_P(ProgressCli, ASignalEndsARunOnAPausedTerminalAtOnce) {
  for (const bool paused_from_start : {true, false}) {
    SCOPED_TRACE(paused_from_start ? "paused from the start"
                                   : "paused once the line showed");
    scratch_dir dir;
    write_file(dir.file(csv_name("65")), "old\n");
    // An input that never ends: the run is still loading when signalled.
    ASSERT_EQ(mkfifo(dir.file(bin_name("65")).c_str(), 0600), 0);
    const int feed = open(dir.file(bin_name("65")).c_str(), O_RDWR);
    run_options options;
    options.on_terminal = true;
    bool ended = true;
    if (paused_from_start) {
      options.terminal_output_stopped = true;
      options.while_running = [&](int pid) {
        if (!wait_for_hidden_csv(dir.path)) {
          kill(pid, SIGKILL);
          return;
        }
        // Time for the line's first draw, which the terminal does not take.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGTERM);
        ended = ends_within(pid, 30);
      };
    } else {
      options.stop_output_on_progress = true;
      options.signal_on_progress = SIGTERM;
    }
    const run_result r =
        run({"65536", "1024", dir.path}, with_quick_progress(options));
    close(feed);
    EXPECT_TRUE(ended) << "still running 30 s after SIGTERM";
    EXPECT_EQ(r.signal, SIGTERM) << described(r);
    EXPECT_EQ(read_file(dir.file(csv_name("65"))), "old\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

// A terminal that cannot draw in place (TERM=dumb, as in an editor's shell
// buffer, or no TERM at all) gets no line, as with other tools.
TEST_P(ProgressCli, OnlyATerminalThatDrawsInPlaceShowsTheLine) {
  struct term_case {
    std::vector<std::string> env;  // what /usr/bin/env is given
    bool line;
  };
  const term_case cases[] = {
      {{"TERM=xterm-256color"}, true},
      {{"TERM=dumb"}, false},
      {{"TERM="}, false},
      {{"-u", "TERM"}, false},
  };
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(kTraces * kSamples, 6);
  write_file(dir.file(bin_name("0")), data);
  for (const term_case& c : cases) {
    SCOPED_TRACE(c.env.back());
    run_options options;
    options.on_terminal = true;
    options.command_prefix = {"/usr/bin/env"};
    options.command_prefix.insert(options.command_prefix.end(), c.env.begin(),
                                  c.env.end());
    const run_result r =
        run({std::to_string(kTraces), std::to_string(kSamples), dir.path},
            with_quick_progress(options));
    EXPECT_EQ(r.exit_status, 0) << described(r);
    if (c.line) {
      EXPECT_NE(r.out.find(std::string("\r") + phases().front() + " "),
                std::string::npos)
          << r.out;
      EXPECT_EQ(terminal_screen(r.out), "");
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(dir.file(csv_name("0"))),
              reference_csv(data, kTraces, kSamples));
  }
}

// --progress in a log: plain lines while the run lasts, every one of them
// before the run's message, which follows unchanged; no carriage return,
// no escape sequence.
TEST_P(ProgressCli, ProgressInALogPrintsPlainLinesBeforeTheMessages) {
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(kTraces * kSamples - 1, 7);
  const run_result r = run_fed(
      dir, "0",
      {"--progress", std::to_string(kTraces), std::to_string(kSamples),
       dir.path},
      data, data.size() / 2, [](const std::function<std::string()>& shown) {
        EXPECT_TRUE(wait_for_line(shown, std::regex("%.*\n")));
      });
  EXPECT_EQ(r.exit_status, 2) << described(r);
  const std::string warning = short_warning(
      dir.file(bin_name("0")), data.size(), uint64_t{kTraces} * kSamples);
  ASSERT_TRUE(r.out.ends_with(warning)) << r.out;
  const std::string lines = r.out.substr(0, r.out.size() - warning.size());
  EXPECT_NE(lines, "");
  EXPECT_EQ(lines.find_first_of("\r\033"), std::string::npos) << lines;
  size_t start = 0;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = lines.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, kPlainLine)) << line;
  }
  EXPECT_EQ(start, lines.size()) << "a line left open: " << lines;
}

// Without --progress, a run that lasts many of the runner's intervals
// prints only its message; with it, a run that ends within the first prints
// nothing more (the programs' own interval of five seconds, which a small
// run never reaches). --progress alone is a wrong argument count, as
// --strict is.
TEST_P(ProgressCli, NoPlainLinesUnlessAskedAndTheRunLasts) {
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(kTraces * kSamples - 1, 8);
  const run_result r = run_fed(
      dir, "0", {std::to_string(kTraces), std::to_string(kSamples), dir.path},
      data, data.size() / 2, [](const std::function<std::string()>&) {
        std::this_thread::sleep_for(kQuickPlainInterval * 4);
      });
  expect_run(r, 2,
             short_warning(dir.file(bin_name("0")), data.size(),
                           uint64_t{kTraces} * kSamples));

  scratch_dir quick;
  write_file(quick.file(bin_name("0")),
             pseudo_random_bytes(kTraces * kSamples, 9));
  expect_run(run({std::to_string(kTraces), std::to_string(kSamples), quick.path,
                  "--progress"}),
             0, "");
  expect_run(run({"--progress"}), 1, usage());
}

// The bytes read are counted as they arrive, not a row at a time: half of
// a single row of 1 MiB shows as done while the other half is still to
// come.
TEST_P(ProgressCli, ALongRowIsCountedAsItArrives) {
  scratch_dir dir;
  const int samples = 1 << 20;
  const std::string data = pseudo_random_bytes(samples, 10);
  const run_result r = run_fed(
      dir, "0", {"--progress", "1", std::to_string(samples), dir.path}, data,
      data.size() / 2, [&](const std::function<std::string()>& shown) {
        EXPECT_TRUE(wait_for_line(
            shown, std::regex("(loading|converting) +[1-9][0-9]*%")))
            << shown();
      });
  EXPECT_EQ(r.exit_status, 0) << described(r);
  EXPECT_EQ(read_file(dir.file(csv_name("0"))),
            reference_csv(data, 1, samples));
}

INSTANTIATE_TEST_SUITE_P(, ProgressCli, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
