// The plan of a run: from the counts, the program's choices and what the
// machine gives, what the run will hold and where, on how many threads, and
// whether it fits. Plain arithmetic: the machine is measured elsewhere
// (machine.h), and the plan is computed on what was measured.
//
// Both programs follow one plan and print their refusals from its figures:
// trcvert holds the whole matrix, one chunk of all the traces, on the
// calling thread; trcvert-chunks a chunk of it (two, and the blocks of text
// in flight, where its work overlaps on several processors, and only where
// the budget has room for that).

#ifndef TRCVERT_RUN_PLAN_H_
#define TRCVERT_RUN_PLAN_H_

#include <cerrno>
#include <cstdint>

#include "chunk_plan.h"
#include "run_budget.h"
#include "run_failure.h"

// How a program chooses the traces it holds at once.
enum class chunk_choice {
  whole_file,  // all of them: the matrix is loaded before it is written
  in_chunks,   // the chunk given, or the default one
};

// The processors a program works on.
enum class thread_choice {
  calling_thread,     // the calling thread alone
  usable_processors,  // those it may use, where the budget has room
};

// The fewest samples a run without --gzip overlaps its work for on several
// processors. Below it, the run's few milliseconds go more to starting the
// threads and handing the blocks of text over than to formatting, and the
// calling thread alone is as fast or faster (bench/chunks_vs_dd.sh prints
// both). A compressed run overlaps on any size: compressing is the work.
constexpr uint64_t kLeastOverlappedSamples = uint64_t{32} << 20;

// What the command line and the program ask for.
struct run_request {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  chunk_choice chunk = chunk_choice::whole_file;
  int32_t traces_per_chunk = 0;  // trcvert-chunks' fourth argument; 0: default
  thread_choice threads = thread_choice::calling_thread;
  bool gzip = false;  // --gzip: the CSV written as a .csv.gz
  // Where the processors are asked for, the fewest samples (n_traces x
  // n_samples) a plain run takes them for; one processor below.
  uint64_t least_overlapped_samples = kLeastOverlappedSamples;
};

// What the machine gives the run, measured once the CSV is open.
struct run_means {
  csv_storage csv = csv_storage::on_disk;
  uint64_t memory = 0;  // what the process can obtain
  int processors = 1;   // those it may use
  // Free room for a new CSV on its file system; UINT64_MAX for a file
  // written in place, which has its old bytes to write over.
  uint64_t disk = UINT64_MAX;
};

// What every layer of the conversion reads: the counts and what the run
// holds at once, its threads and the room it has.
struct run_plan {
  run_shape shape;  // the counts, what the run holds at once, the CSV's place
  int threads = 1;  // processors the conversion works on
  uint64_t room = 0;
  // The text a CSV kept in memory may take in all; UINT64_MAX elsewhere.
  uint64_t text_room = UINT64_MAX;
  // The refusal of that text, its need counting the memory the run takes
  // beside it, and the page its bytes are kept in (0 where they take none).
  run_failure text_refusal;
  uint64_t text_page = 0;
  // The CSV's page cache held in bounds as it is written back.
  bool bounded_write_back = false;
  // How the conversion cuts the file: in chunks of whole rows, read and
  // written one at a time; where its work overlaps (more than one thread,
  // more than one piece), in the chunks it overlaps, of the parts of long
  // rows where those are read in parts. None where the counts cover no
  // bytes.
  chunk_plan chunks;
  bool overlapped = false;
  chunk_plan overlapped_chunks;
  // Refused before anything is read or written: the memory or disk
  // refusal, with its figures; none where the run fits.
  run_failure refusal;
  // What the run meets where the system refuses memory that the plan had
  // room for (memory_denied); without the plan's figures, the system's
  // cause alone.
  run_failure denied{failure_kind::memory_denied, ENOMEM};
};

run_plan plan_run(const run_request& request, const run_means& means);

// The failure a run meets where the system refuses memory that the plan
// had room for: the plan's own need, and the system's cause.
run_failure memory_denied(const run_plan& plan);

// The failure of a CSV kept in memory whose text, `text` bytes so far and
// the most the rest can take, does not fit beside the rest of the run.
run_failure text_refused(const run_plan& plan, uint64_t text);

#endif  // TRCVERT_RUN_PLAN_H_
