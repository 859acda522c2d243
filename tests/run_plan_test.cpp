// The plan both programs follow: the refusals before reading, at their
// boundaries, and the processors trcvert-chunks takes only where the budget
// has room for its overlapped work.

#include "run_plan.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

run_request request(int32_t n_traces, int32_t n_samples, bool chunked) {
  run_request r;
  r.n_traces = n_traces;
  r.n_samples = n_samples;
  if (chunked) {
    r.chunk = chunk_choice::in_chunks;
    r.threads = thread_choice::usable_processors;
  }
  return r;
}

run_means means(uint64_t memory, int processors = 1,
                uint64_t disk = UINT64_MAX) {
  run_means m;
  m.memory = memory;
  m.processors = processors;
  m.disk = disk;
  return m;
}

// A new CSV needs at least 2 bytes a sample on its file system: room of
// exactly that converts, a byte less is refused with both figures.
TEST(PlanRun, TheDiskRefusalLiesExactlyAtTheLeastCsv) {
  const run_request r = request(1000, 400, false);
  const uint64_t least = least_csv_bytes(1000, 400);
  ASSERT_EQ(least, 800000u);
  struct disk_case {
    uint64_t disk;
    failure_kind kind;
  };
  for (const disk_case& c : {disk_case{least, failure_kind::none},
                             disk_case{least + 1, failure_kind::none},
                             disk_case{least - 1, failure_kind::disk_refused},
                             disk_case{0, failure_kind::disk_refused}}) {
    SCOPED_TRACE(c.disk);
    const run_plan plan = plan_run(r, means(kGiB, 1, c.disk));
    EXPECT_EQ(plan.refusal.kind, c.kind);
    if (c.kind == failure_kind::disk_refused) {
      EXPECT_EQ(plan.refusal.needed, least);
      EXPECT_EQ(plan.refusal.room, c.disk);
    }
  }
}

// Memory is checked first, and its figure is the budget's own.
TEST(PlanRun, AMemoryRefusalCarriesTheBudgetsFigures) {
  const run_request r = request(100000, 10000, false);
  const run_plan plan = plan_run(r, means(64 << 20, 1, 0));
  ASSERT_EQ(plan.refusal.kind, failure_kind::memory_refused);
  EXPECT_EQ(plan.refusal.needed, check_memory(plan.shape, 64 << 20).needed);
  EXPECT_EQ(plan.refusal.room, uint64_t{64} << 20);
  // The system's refusal of memory the plan had room for: the same need,
  // and the system's cause.
  const run_failure denied = memory_denied(plan_run(r, means(8 * kGiB)));
  EXPECT_EQ(denied.kind, failure_kind::memory_denied);
  EXPECT_EQ(denied.error, ENOMEM);
  EXPECT_LE(denied.needed, denied.room);
}

// trcvert-chunks overlaps its work on the processors it may use where the
// second set of rows and the blocks of text fit; where only one chunk at a
// time fits, it takes one processor and is not refused.
TEST(PlanRun, ChunksTakeTheProcessorsOnlyWhereTheOverlapFits) {
  const run_request r = request(1000000, 1000, true);
  const run_plan roomy = plan_run(r, means(8 * kGiB, 4));
  EXPECT_EQ(roomy.threads, 4);
  EXPECT_EQ(roomy.shape.row_sets, 2);
  EXPECT_LT(roomy.shape.traces_held, 1000000);
  EXPECT_FALSE(failed(roomy.refusal));

  // Room for one chunk of the default size and its buffers, not for two.
  const run_plan one = plan_run(r, means(8 * kGiB, 1));
  const uint64_t single = check_memory(one.shape, 8 * kGiB).needed;
  const uint64_t overlapped = check_memory(roomy.shape, 8 * kGiB).needed;
  ASSERT_LT(single, overlapped);
  const run_plan tight =
      plan_run(r, means(single + (overlapped - single) / 4, 4));
  EXPECT_EQ(tight.threads, 1);
  EXPECT_EQ(tight.shape.row_sets, 1);
  EXPECT_FALSE(failed(tight.refusal));

  // trcvert is one thread, whatever the machine.
  EXPECT_EQ(plan_run(request(1000, 400, false), means(8 * kGiB, 4)).threads, 1);
}

// trcvert-chunks takes its processors from the least overlapped samples
// up, one sample short of them it converts on the calling thread alone,
// and --gzip, whose compressing is the work, overlaps on any size.
TEST(PlanRun, ChunksTakeTheProcessorsFromTheLeastOverlappedSamplesUp) {
  ASSERT_EQ(kLeastOverlappedSamples, uint64_t{32768} * 1024);
  ASSERT_EQ(kLeastOverlappedSamples - 1, uint64_t{31} * 1082401);
  struct size_case {
    const char* name;
    int32_t n_traces;
    int32_t n_samples;
    bool gzip;
    uint64_t least;  // the request's least overlapped samples
    int processors;
    int threads;
  };
  const size_case cases[] = {
      {"at the least", 32768, 1024, false, kLeastOverlappedSamples, 4, 4},
      {"at the least, two processors", 32768, 1024, false,
       kLeastOverlappedSamples, 2, 2},
      {"one sample short", 31, 1082401, false, kLeastOverlappedSamples, 4, 1},
      {"one sample short, --gzip", 31, 1082401, true, kLeastOverlappedSamples,
       4, 4},
      {"a few samples, none least", 10, 100, false, 0, 4, 4},
      {"a few samples", 10, 100, false, kLeastOverlappedSamples, 4, 1},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_request r = request(c.n_traces, c.n_samples, true);
    r.traces_per_chunk = 1;  // several chunks, so that the overlap has work
    r.gzip = c.gzip;
    r.least_overlapped_samples = c.least;
    const run_plan plan = plan_run(r, means(8 * kGiB, c.processors));
    EXPECT_EQ(plan.threads, c.threads);
    EXPECT_EQ(plan.overlapped, c.threads > 1);
    EXPECT_EQ(plan.shape.row_sets, c.threads > 1 ? 2 : 1);
  }
}

// The chunk trcvert-chunks is given is the one it holds, down to a
// single trace; none given takes the default.
TEST(PlanRun, TheChunkGivenIsTheChunkHeld) {
  for (const int32_t per_chunk : {1, 2, 999}) {
    SCOPED_TRACE(per_chunk);
    run_request r = request(4000, 1000, true);
    r.traces_per_chunk = per_chunk;
    EXPECT_EQ(plan_run(r, means(8 * kGiB)).shape.traces_held, per_chunk);
  }
  // The default: the traces of about a million (2^20) samples.
  const run_plan by_default =
      plan_run(request(4000, 1000, true), means(8 * kGiB));
  EXPECT_EQ(by_default.shape.traces_held, 1048);
}

// A CSV kept in memory bounds the text by what is left beside the rest;
// elsewhere there is no bound.
TEST(PlanRun, OnlyACsvKeptInMemoryHasATextRoom) {
  const run_request r = request(1000, 400, false);
  run_means m = means(kGiB);
  EXPECT_EQ(plan_run(r, m).text_room, UINT64_MAX);
  m.csv = csv_storage::in_memory;
  const run_plan in_memory = plan_run(r, m);
  EXPECT_EQ(in_memory.text_room, csv_text_room(in_memory.shape, kGiB));
  EXPECT_LT(in_memory.text_room, kGiB);
}

// Each program's choices are data the one plan reads: trcvert holds every
// trace in one chunk on the calling thread, whatever the machine gives;
// trcvert-chunks holds its chunk, and overlaps it on the processors given
// where the budget has room for two sets of rows.
TEST(PlanRun, EachProgramsChoicesShapeTheOnePlan) {
  struct choice_case {
    const char* name;
    bool chunked;
    int processors;
    uint64_t memory;
    int threads;
    int32_t traces_held;
    int32_t row_sets;
  };
  const choice_case cases[] = {
      {"trcvert, one processor", false, 1, 8 * kGiB, 1, 1000000, 1},
      {"trcvert, four processors", false, 4, 8 * kGiB, 1, 1000000, 1},
      {"trcvert, refused", false, 4, 64 << 20, 1, 1000000, 1},
      {"chunks, one processor", true, 1, 8 * kGiB, 1, 1048, 1},
      {"chunks, four processors", true, 4, 8 * kGiB, 4, 1048, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const run_plan plan = plan_run(request(1000000, 1000, c.chunked),
                                   means(c.memory, c.processors));
    EXPECT_EQ(plan.threads, c.threads);
    EXPECT_EQ(plan.shape.traces_held, c.traces_held);
    EXPECT_EQ(plan.shape.row_sets, c.row_sets);
    EXPECT_EQ(plan.shape.n_traces, 1000000);
    EXPECT_EQ(plan.shape.n_samples, 1000);
    // The memory the system denies is told with the plan's own need.
    EXPECT_EQ(plan.denied.kind, failure_kind::memory_denied);
    EXPECT_EQ(plan.denied.needed, check_memory(plan.shape, c.memory).needed);
    EXPECT_EQ(failed(plan.refusal), c.memory < kGiB);
  }
}

}  // namespace
