#include "pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "csv_writer.h"
#include "trace_reader.h"

namespace {

// The signal that wakes the reader from a read that waits: ignored by
// default, so that a handler that does nothing changes nothing else. It is
// blocked on every thread of the conversion but the reader, and there only
// while it reads.
constexpr int kWakeSignal = SIGURG;

void wake_up(int) {}

void set_wake_signal(int how) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  pthread_sigmask(how, &wake, nullptr);
}

// Installs the handler, without SA_RESTART so that the read returns,
// while a conversion runs; the old one comes back after.
struct wake_handler {
  struct sigaction old {};
  wake_handler() {
    struct sigaction action {};
    action.sa_handler = wake_up;
    sigemptyset(&action.sa_mask);
    sigaction(kWakeSignal, &action, &old);
    set_wake_signal(SIG_BLOCK);
  }
  ~wake_handler() {
    set_wake_signal(SIG_UNBLOCK);
    sigaction(kWakeSignal, &old, nullptr);
  }
  wake_handler(const wake_handler&) = delete;
  wake_handler& operator=(const wake_handler&) = delete;
};

// A block of text a formatter fills with one piece, and, where the CSV is
// compressed, deflates into a gzip member of its own.
struct text_block {
  std::unique_ptr<char[]> data;
  size_t used = 0;
  gzip_packer gzip;   // with a compressor where the CSV is compressed
  size_t packed = 0;  // the member's bytes
  uint64_t samples = 0;
  int64_t chunk = 0;
};

// Rows to format: chunk c is read into row set c % kRowSets, and its rows
// are taken piece by piece, in order, by the formatters. Under the
// pipeline's lock it holds to:
// - taken <= read <= readable <= plan.chunks, and claim_chunk <= read: a
//   chunk is formatted only once it is read, and taken on by the writer
//   only once a piece of it is formatted.
// - Bounded by kRowSets: chunk c is read only once the chunk before it in
//   its set has no piece left to format (unformatted[set] == 0) and the
//   writer has taken that chunk on (taken > c - kRowSets), because the
//   writer checks a chunk's text room against its rows.
struct rows_to_format {
  int64_t read = 0;      // chunks whose rows are ready
  int64_t readable = 0;  // all chunks, or those before a read error
  int64_t taken = 0;     // chunks the writer took on
  int64_t unformatted[kRowSets] = {};  // pieces of each set's chunk left
  // The next piece to claim: its chunk, first row and first sample.
  int64_t claim_chunk = 0;
  int32_t claim_row = 0;
  int32_t claim_sample = 0;
};

// Whether chunk `c` may be read into its set.
bool set_free_for(const rows_to_format& q, int64_t c) {
  return c < kRowSets ||
         (q.unformatted[c % kRowSets] == 0 && q.taken > c - kRowSets);
}

// Whether every chunk there will be was claimed.
bool all_claimed(const rows_to_format& q) {
  return q.claim_chunk >= q.readable;
}

// Text to write: the blocks, each in exactly one place: `free`, a
// formatter's hands, `finished` (pieces next_piece - blocks.size() to
// next_piece - 1 by their number modulo its size, waiting for the writer,
// which takes them in piece order), or the writer's. So no more pieces are
// in flight than there are blocks, and no two share a slot. Under the
// pipeline's lock.
struct text_to_write {
  std::vector<text_block> blocks;
  std::vector<text_block*> free;
  std::vector<text_block*> finished;
  uint64_t next_piece = 0;  // the number of the next piece claimed
};

// Makes `count` blocks of `bytes`, each with a packer for its text where
// the CSV is compressed; false when their memory cannot be had.
bool make_blocks(text_to_write& q, size_t count, size_t bytes, bool gzip) {
  q.blocks.resize(count);
  for (text_block& b : q.blocks) {
    b.data.reset(new (std::nothrow) char[bytes]);
    if (b.data == nullptr) return false;
    if (gzip && !make_gzip_packer(b.gzip, bytes)) return false;
    q.free.push_back(&b);
  }
  q.finished.assign(q.blocks.size(), nullptr);
  return true;
}

// A free block for the next piece, whose number is `piece`.
text_block* take_free_block(text_to_write& q, uint64_t& piece) {
  text_block* b = q.free.back();
  q.free.pop_back();
  piece = q.next_piece++;
  return b;
}

text_block*& finished_slot(text_to_write& q, uint64_t piece) {
  return q.finished[piece % q.finished.size()];
}

// What the pipeline's threads share. Once `stop` is set nobody starts
// work: waiting threads wake and end, and a read that waits is
// interrupted (stopping).
struct pipeline {
  const pipeline_run& run;
  std::FILE* in;
  csv_writer& out;
  trace_matrix rows;  // kRowSets x per_chunk rows
  chunk_plan plan;
  csv_line_format lines;  // the writer's formatters

  std::mutex lock{};
  // What each waits for: a set of rows to read into, a piece to format
  // (rows read and a block free), the next piece to write.
  std::condition_variable to_read{};
  std::condition_variable to_format{};
  std::condition_variable to_write{};
  rows_to_format rows_queue{};
  text_to_write text_queue{};
  bool stop = false;  // the writer is done: every thread ends
  // Set with `stop`, read without the lock: a read that kWakeSignal
  // interrupts ends only once this is set, and goes on otherwise.
  std::atomic<bool> stopping{false};
  // The reader's: its failed read, whether it ended, the bytes the file
  // delivered.
  run_failure read_failure{};
  bool reader_done = false;
  uint64_t bytes_read = 0;
  // A worker's failure of its own (memory it could not have): every thread
  // stops.
  run_failure worker_failure{};
};

int64_t pieces_in(const pipeline& p, int64_t c) {
  return pieces_of(p.plan.piece, chunk_rows(p.rows, p.plan, c, 0).n_traces);
}

void read_chunks(pipeline& p) {
  for (int64_t c = 0; c < p.plan.chunks; ++c) {
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.to_read.wait(hold,
                     [&] { return p.stop || set_free_for(p.rows_queue, c); });
      if (p.stop) break;
    }
    trace_matrix chunk = chunk_rows(p.rows, p.plan, c, c % kRowSets);
    // A read that waits (on a pipe whose writer stalls) is woken by
    // kWakeSignal once the writer has stopped; only here can it arrive.
    set_wake_signal(SIG_UNBLOCK);
    run_failure read;
    const uint64_t got =
        read_trace_rows(p.in, chunk, read, p.run.counts, &p.stopping);
    set_wake_signal(SIG_BLOCK);
    if (!failed(read) && c + 1 == p.plan.chunks && p.run.after_reading)
      p.run.after_reading();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.stop) break;  // nothing more is written: the read is no failure
    p.bytes_read += got;
    if (failed(read)) {
      p.read_failure = read;
      p.rows_queue.readable = c;
      break;
    }
    p.rows_queue.unformatted[c % kRowSets] = pieces_in(p, c);
    p.rows_queue.read = c + 1;
    p.to_format.notify_all();
  }
  std::lock_guard<std::mutex> hold(p.lock);
  p.reader_done = true;
  p.to_format.notify_all();
  p.to_write.notify_one();
}

// The next piece of the chunk being claimed: its first row and sample,
// and its rows and samples.
struct piece_claim {
  int32_t row;
  int32_t sample;
  int32_t rows;
  int32_t samples;
};

// Claims the next piece of `shape` from the chunk being claimed, which has
// `chunk_traces` rows of `n_samples`.
piece_claim claim_piece(rows_to_format& q, const piece_shape& shape,
                        int32_t n_samples, int32_t chunk_traces) {
  piece_claim c{q.claim_row, q.claim_sample, 1, n_samples};
  if (shape.segments > 1) {
    c.samples = std::min(shape.samples, n_samples - c.sample);
    q.claim_sample += c.samples;
    if (q.claim_sample < n_samples) return c;
    q.claim_sample = 0;
  } else {
    c.rows = std::min(shape.rows, chunk_traces - c.row);
  }
  q.claim_row += c.rows;
  if (q.claim_row == chunk_traces) {
    ++q.claim_chunk;
    q.claim_row = 0;
  }
  return c;
}

// Formats a piece of `chunk` at `out`; returns the end of its text.
char* format_piece(char* out, const trace_matrix& chunk, const piece_claim& c,
                   const csv_line_format& f) {
  if (c.samples < chunk.n_samples)
    return format_csv_segment(out, chunk.rows[c.row],
                              static_cast<size_t>(c.sample),
                              static_cast<size_t>(c.samples), f);
  return format_csv_lines(out, chunk.rows + c.row, static_cast<size_t>(c.rows),
                          f);
}

// Formats `count` parts of rows at `out`, the first the part `first` of the
// file: each part's samples, the line ended after a row's last part.
char* format_parts(char* out, const uint8_t* const* parts, int32_t count,
                   int64_t first, const chunk_plan& plan,
                   const csv_line_format& f) {
  const auto n = static_cast<size_t>(plan.n_samples);
  for (int32_t i = 0; i < count; ++i) {
    out = f.format(out, parts[i], n);
    if ((first + i + 1) % plan.parts == 0) out[-1] = '\n';
  }
  return out;
}

void format_pieces(pipeline& p) {
  rows_to_format& rows = p.rows_queue;
  text_to_write& text = p.text_queue;
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    p.to_format.wait(hold, [&] {
      return p.stop || all_claimed(rows) ||
             (rows.claim_chunk < rows.read && !text.free.empty());
    });
    if (p.stop || all_claimed(rows)) return;
    uint64_t piece = 0;
    text_block* b = take_free_block(text, piece);
    const int64_t c = rows.claim_chunk;
    const trace_matrix chunk = chunk_rows(p.rows, p.plan, c, c % kRowSets);
    const piece_claim claim =
        claim_piece(rows, p.plan.piece, p.plan.n_samples, chunk.n_traces);
    hold.unlock();
    char* end =
        p.plan.parts > 1
            ? format_parts(b->data.get(), chunk.rows + claim.row, claim.rows,
                           c * p.plan.per_chunk + claim.row, p.plan, p.lines)
            : format_piece(b->data.get(), chunk, claim, p.lines);
    b->used = static_cast<size_t>(end - b->data.get());
    if (writes_gzip(p.out))
      b->packed = pack_gzip_member(b->gzip, b->data.get(), b->used);
    b->samples = static_cast<uint64_t>(claim.rows) *
                 static_cast<uint64_t>(claim.samples);
    b->chunk = c;
    hold.lock();
    finished_slot(text, piece) = b;
    if (--rows.unformatted[c % kRowSets] == 0) p.to_read.notify_one();
    p.to_write.notify_one();
  }
}

// Writes the pieces in order until all are written, the output fails, or
// a chunk may not be written.
void write_pieces(pipeline& p) {
  rows_to_format& rows = p.rows_queue;
  text_to_write& text = p.text_queue;
  std::unique_lock<std::mutex> hold(p.lock);
  for (uint64_t piece = 0;; ++piece) {
    text_block*& slot = finished_slot(text, piece);
    p.to_write.wait(hold, [&] {
      return p.stop || slot != nullptr ||
             (all_claimed(rows) && piece == text.next_piece);
    });
    if (p.stop || slot == nullptr) return;  // every piece is written
    text_block* b = slot;
    slot = nullptr;
    bool fits = true;
    if (b->chunk == rows.taken) {
      // The chunk's rows stay until it is taken on.
      const trace_matrix chunk =
          chunk_rows(p.rows, p.plan, b->chunk, b->chunk % kRowSets);
      hold.unlock();
      fits = p.run.may_write(p.plan, chunk, b->chunk);
      hold.lock();
      ++rows.taken;
      p.to_read.notify_one();
    }
    if (!fits) return;
    hold.unlock();
    const bool failed =
        writes_gzip(p.out)
            ? !hand_over_gzip_member(p.out, b->gzip.member.get(), b->packed,
                                     b->samples)
            : !hand_over_csv_text(p.out, b->data.get(), b->used, b->samples);
    hold.lock();
    text.free.push_back(b);
    p.to_format.notify_one();
    if (failed) return;
  }
}

// Runs a worker's body; what it throws (memory a progress line's text could
// not have) stops every thread and fails the run, instead of ending the
// process. The reader counts as done then, so that nobody waits to wake it.
void run_worker(pipeline& p, void (*body)(pipeline&), bool is_reader) {
  try {
    body(p);
  } catch (...) {
    std::lock_guard<std::mutex> hold(p.lock);
    p.worker_failure = p.run.out_of_memory;
    p.stop = true;
    p.stopping = true;
    if (is_reader) p.reader_done = true;
    p.to_read.notify_all();
    p.to_format.notify_all();
    p.to_write.notify_all();
  }
}

// Starts a worker with kWakeSignal blocked (the worker inherits the mask).
// The termination signals stay open to it: one aimed at this thread alone
// ends the run as one aimed at the process does, its handler removing the
// hidden file from whichever thread it runs on.
template <typename Work>
std::thread start_worker(Work work) {
  set_wake_signal(SIG_BLOCK);
  return std::thread(work);
}

// Ends every thread: those that wait are woken, and a read that waits is
// interrupted by kWakeSignal, sent until the reader has ended (it may
// arrive just before the read begins).
void stop_pipeline(pipeline& p, std::thread& reader,
                   std::vector<std::thread>& formatters) {
  std::unique_lock<std::mutex> hold(p.lock);
  p.stop = true;
  p.stopping = true;
  p.to_read.notify_all();
  p.to_format.notify_all();
  while (reader.joinable() && !p.reader_done) {
    pthread_kill(reader.native_handle(), kWakeSignal);
    p.to_write.wait_for(hold, std::chrono::milliseconds(10));
  }
  hold.unlock();
  if (reader.joinable()) reader.join();
  for (std::thread& t : formatters)
    if (t.joinable()) t.join();
}

}  // namespace

bool convert_overlapped(const pipeline_run& run, run_failure& failure,
                        uint64_t& bytes_read) {
  const chunk_plan& plan = run.plan;
  pipeline p{run, run.in, run.out, run.rows, plan, csv_writer_lines(run.out)};
  p.rows_queue.readable = plan.chunks;
  const int formatters = plan.formatters;
  if (!make_blocks(p.text_queue, plan.blocks, plan.block_size,
                   writes_gzip(run.out)))
    return false;
  const wake_handler wake;  // and kWakeSignal blocked here meanwhile
  std::thread reader;
  std::vector<std::thread> workers;
  // Room for every worker first: a thread is never left joinable in a
  // vector that fails to grow.
  workers.reserve(static_cast<size_t>(formatters));
  try {
    for (int i = 0; i < formatters; ++i)
      workers.push_back(
          start_worker([&p] { run_worker(p, format_pieces, false); }));
    reader = start_worker([&p] { run_worker(p, read_chunks, true); });
  } catch (...) {
    // No thread or no memory for one: whatever started ends, unread.
    stop_pipeline(p, reader, workers);
    return false;
  }
  write_pieces(p);
  stop_pipeline(p, reader, workers);
  bytes_read = p.bytes_read;
  record_failure(failure, p.read_failure);
  record_failure(failure, p.worker_failure);
  return true;
}
