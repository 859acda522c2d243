#include "chunked_conversion.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "csv_writer.h"
#include "progress.h"
#include "run_budget.h"
#include "sample_text.h"

namespace {

// traces_per_chunk, but at least 1 and at most n_traces (when there are
// any).
int32_t traces_in_chunk(int32_t n_traces, int32_t traces_per_chunk) {
  if (traces_per_chunk < 1) traces_per_chunk = 1;
  if (n_traces > 0 && traces_per_chunk > n_traces) return n_traces;
  return traces_per_chunk;
}

// The file in chunks: how many, and which traces each holds. Where
// `parts` is more than 1, each trace is read and formatted as that many
// rows of an equal share of its samples, and n_traces, n_samples and
// per_chunk count those rows: the line ends after a trace's last part.
struct chunk_plan {
  int32_t n_traces;
  int32_t n_samples;
  int32_t per_chunk;
  int64_t chunks;
  int32_t parts = 1;
};

chunk_plan plan_chunks(int32_t n_traces, int32_t n_samples,
                       int32_t traces_per_chunk) {
  const int32_t per_chunk = traces_in_chunk(n_traces, traces_per_chunk);
  return {n_traces, n_samples, per_chunk,
          (int64_t{n_traces} + per_chunk - 1) / per_chunk};
}

// The fewest samples of a part, so that reading a part takes one read of
// the stream as a row does.
constexpr int32_t kLeastPartSamples = 16384;

// The parts of each row that the overlapped conversion reads a row of
// `n_samples` in: 1 where its line fits in a piece; else the fewest that
// split it in equal shares of at most a piece's samples (and at least
// kLeastPartSamples), so that a long row is read, formatted and written
// overlapped, in chunks of about kDefaultChunkSamples. 1 where no such
// share exists: the row is then read whole and formatted in segments.
int32_t row_parts_for(int32_t n_traces, int32_t n_samples) {
  const auto most = static_cast<int32_t>(kPieceTextBytes / kMaxSampleText);
  if (n_samples <= most) return 1;
  for (int32_t share = most; share >= kLeastPartSamples; --share) {
    if (n_samples % share != 0) continue;
    const int32_t parts = n_samples / share;
    return int64_t{n_traces} * parts <= INT32_MAX ? parts : 1;
  }
  return 1;
}

// The plan over the parts of each row, in chunks of about
// kDefaultChunkSamples, but no more than the `per_chunk` rows that the
// run's budget counts.
chunk_plan plan_parts(int32_t n_traces, int32_t n_samples, int32_t parts,
                      int32_t per_chunk) {
  const int32_t share = n_samples / parts;
  const uint64_t fitting = std::max<uint64_t>(
      1, kDefaultChunkSamples / static_cast<uint64_t>(share));
  chunk_plan plan = plan_chunks(n_traces * parts, share,
                                static_cast<int32_t>(std::min<uint64_t>(
                                    fitting, uint64_t{1} * per_chunk * parts)));
  plan.parts = parts;
  return plan;
}

// Chunk `c` in the rows of `set`, which begin at row set x per_chunk.
trace_matrix chunk_rows(const trace_matrix& rows, const chunk_plan& plan,
                        int64_t c, int set) {
  trace_matrix chunk = rows;
  chunk.rows = rows.rows + int64_t{set} * plan.per_chunk;
  chunk.n_traces = static_cast<int32_t>(
      std::min<int64_t>(plan.per_chunk, plan.n_traces - c * plan.per_chunk));
  chunk.bytes_read = 0;
  return chunk;
}

// Whether chunk `c`'s text may be written; where it does not fit, an
// allocation failure whose text needs what was written, this chunk's text
// and the most the chunks after it can take.
bool take_chunk_text(const csv_writer& out, const trace_matrix& chunk,
                     const chunk_plan& plan, int64_t c, uint64_t text_room,
                     chunked_outcome& o) {
  if (csv_text_fits(chunk, csv_text_bytes(out), text_room)) return true;
  const int64_t after = plan.n_traces - c * plan.per_chunk - chunk.n_traces;
  o.allocation_failed = true;
  o.text_needed =
      csv_text_bytes(out) + trace_csv_bytes(chunk) +
      kMaxSampleText *
          trace_matrix_bytes(static_cast<int32_t>(after), plan.n_samples);
  return false;
}

// What a conversion of the plan's chunks works with.
struct chunk_run {
  std::FILE* in;
  csv_writer& out;
  trace_matrix rows;  // one set of the plan's chunk, or kRowSets
  chunk_plan plan;
  progress_counts* counts;
  uint64_t text_room;
  int threads;
};

// One chunk after the other through one set of rows: read, then written.
chunked_outcome convert_one_at_a_time(const chunk_run& run) {
  std::FILE* in = run.in;
  csv_writer& out = run.out;
  const trace_matrix& rows = run.rows;
  const chunk_plan& plan = run.plan;
  const uint64_t text_room = run.text_room;
  chunked_outcome o;
  for (int64_t c = 0; c < plan.chunks; ++c) {
    trace_matrix chunk = chunk_rows(rows, plan, c, 0);
    // Past the end of a short file the reader gives zeros: the end of file
    // stays set on the stream, so nothing that appears later is read.
    read_trace_rows(in, chunk, run.counts);
    o.bytes_read += chunk.bytes_read;
    if ((o.read_error = chunk.read_error) != 0) break;
    if (!take_chunk_text(out, chunk, plan, c, text_room, o)) break;
    write_trace_csv(out, chunk);
    if (csv_writer_failed(out)) break;
  }
  finish_csv_writer(out);
  return o;
}

// What one formatter formats at a time: whole rows, as many as fit in
// kPieceTextBytes at their longest; or, where one row's text is longer, a
// segment of one row, the samples of kPieceTextBytes.
struct piece_shape {
  int32_t rows = 1;
  int32_t samples = 0;   // a piece's samples of each row, at most n_samples
  int32_t segments = 1;  // pieces a row is cut into
};

piece_shape piece_shape_for(int32_t n_samples) {
  const auto n = static_cast<size_t>(n_samples);
  piece_shape s;
  s.samples = n_samples;
  if (n * kMaxSampleText <= kPieceTextBytes) {
    s.rows = static_cast<int32_t>(kPieceTextBytes / (n * kMaxSampleText));
    return s;
  }
  s.samples = static_cast<int32_t>(kPieceTextBytes / kMaxSampleText);
  s.segments =
      static_cast<int32_t>((n_samples + int64_t{s.samples} - 1) / s.samples);
  return s;
}

// Bytes one block of text takes, for rows of `n_samples`.
size_t block_bytes(int32_t n_samples) {
  const piece_shape s = piece_shape_for(n_samples);
  return csv_lines_bound(static_cast<size_t>(s.rows),
                         static_cast<size_t>(s.samples));
}

// The pieces of `traces` rows.
int64_t pieces_of(const piece_shape& s, int64_t traces) {
  return s.segments > 1 ? traces * s.segments : (traces + s.rows - 1) / s.rows;
}

int formatters_for(int threads) {
  return std::clamp(threads - 2, 1, kMostFormatters);
}

// Blocks in flight: two a formatter and two for the writer, as long as
// they take no more than kBlocksBytes; one more than the formatters at
// least, so that one is being written while each formatter fills one.
constexpr size_t kBlocksBytes = size_t{12} << 20;

size_t blocks_for(int threads, int32_t n_samples) {
  const auto formatters = static_cast<size_t>(formatters_for(threads));
  return std::clamp(kBlocksBytes / block_bytes(n_samples), formatters + 1,
                    2 * formatters + 2);
}

// Whether the conversion runs overlapped: more than one processor, more
// than one piece.
bool overlaps(int32_t n_traces, int32_t n_samples, int32_t per_chunk,
              int threads) {
  return threads > 1 && (per_chunk < n_traces ||
                         pieces_of(piece_shape_for(n_samples), n_traces) > 1);
}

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

// The overlapped conversion: one thread reads chunk after chunk into two
// sets of rows in turn, formatters turn runs of whole rows, or segments of
// long ones ("pieces"), into blocks of text of their own, and the calling
// thread writes the blocks in the file's order. A set of rows is read again
// once every piece of its chunk is formatted and the writer has taken the chunk
// on; a block is formatted again once it is written.
constexpr int kRowSets = 2;

struct text_block {
  std::unique_ptr<char[]> data;
  size_t used = 0;
  uint64_t samples = 0;
  int64_t chunk = 0;
};

// What the counters below hold to, under `lock`:
// - chunks_taken <= chunks_read <= chunks_readable <= plan.chunks, and
//   claim_chunk <= chunks_read: a chunk is formatted only once it is read,
//   and taken on by the writer only once a piece of it is formatted.
// - Chunk c lives in row set c % kRowSets, and is read there only once the
//   chunk before it in that set has no piece left to format
//   (unformatted[set] == 0) and the writer has taken that chunk on
//   (chunks_taken > c - kRowSets): the writer checks a chunk's text room
//   against its rows before the rows are read over.
// - Every block is in exactly one place: free_blocks, a formatter's hands,
//   finished[piece % finished.size()] (pieces next_piece - blocks.size() to
//   next_piece - 1, waiting for the writer, which writes them in piece
//   order), or the writer's. So no more pieces are in flight than there are
//   blocks, and no two share a slot of `finished`.
// - Once `stop` is set nobody starts work: waiting threads wake and end,
//   and a read that waits is interrupted (stopping).
struct pipeline {
  std::FILE* in;
  csv_writer& out;
  trace_matrix rows;  // kRowSets x per_chunk rows
  chunk_plan plan;
  piece_shape piece;
  uint64_t text_room;
  progress_counts* counts;
  std::vector<text_block> blocks{};

  std::mutex lock{};
  // What each waits for: a set of rows to read into, a piece to format
  // (rows read and a block free), the next piece to write.
  std::condition_variable to_read{};
  std::condition_variable to_format{};
  std::condition_variable to_write{};
  bool stop = false;  // the writer is done: every thread ends
  // Set with `stop`, read without the lock: a read that kWakeSignal
  // interrupts ends only once this is set, and goes on otherwise.
  std::atomic<bool> stopping{false};
  // The reader's: chunks whose rows are ready, those that will be (all, or
  // those before a read error), bytes the file delivered.
  int64_t chunks_read = 0;
  int64_t chunks_readable = 0;
  int read_error = 0;  // errno of the failed read; 0 for none
  bool reader_done = false;
  uint64_t bytes_read = 0;
  // The formatters': the next row (and sample) to take, the next piece's
  // number, the blocks free, the finished ones by piece number (modulo
  // their count), and the pieces of each set's chunk still to be formatted.
  int64_t claim_chunk = 0;
  int32_t claim_row = 0;
  int32_t claim_sample = 0;
  uint64_t next_piece = 0;
  std::vector<text_block*> free_blocks{};
  std::vector<text_block*> finished{};
  int64_t unformatted[kRowSets] = {};
  // The writer's: chunks it took on.
  int64_t chunks_taken = 0;
  // A worker met a failure of its own (memory it could not have): every
  // thread stops, and the run is a failed allocation.
  bool worker_failed = false;
};

int64_t pieces_in(const pipeline& p, int64_t c) {
  return pieces_of(p.piece, chunk_rows(p.rows, p.plan, c, 0).n_traces);
}

// Whether chunk `c` may be read into its set: the chunk before it there
// is formatted and taken on by the writer.
bool set_free_for(const pipeline& p, int64_t c) {
  return c < kRowSets ||
         (p.unformatted[c % kRowSets] == 0 && p.chunks_taken > c - kRowSets);
}

void read_chunks(pipeline& p) {
  for (int64_t c = 0; c < p.plan.chunks; ++c) {
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.to_read.wait(hold, [&] { return p.stop || set_free_for(p, c); });
      if (p.stop) break;
    }
    trace_matrix chunk = chunk_rows(p.rows, p.plan, c, c % kRowSets);
    // A read that waits (on a pipe whose writer stalls) is woken by
    // kWakeSignal once the writer has stopped; only here can it arrive.
    set_wake_signal(SIG_UNBLOCK);
    read_trace_rows(p.in, chunk, p.counts, &p.stopping);
    set_wake_signal(SIG_BLOCK);
    const bool failed = chunk.read_error != 0;
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.stop) break;  // nothing more is written: the read is no failure
    p.bytes_read += chunk.bytes_read;
    if (failed) {
      p.read_error = chunk.read_error;
      p.chunks_readable = c;
      break;
    }
    p.unformatted[c % kRowSets] = pieces_in(p, c);
    p.chunks_read = c + 1;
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

piece_claim claim_piece(pipeline& p, int32_t chunk_traces) {
  piece_claim c{p.claim_row, p.claim_sample, 1, p.plan.n_samples};
  if (p.piece.segments > 1) {
    c.samples = std::min(p.piece.samples, p.plan.n_samples - c.sample);
    p.claim_sample += c.samples;
    if (p.claim_sample < p.plan.n_samples) return c;
    p.claim_sample = 0;
  } else {
    c.rows = std::min(p.piece.rows, chunk_traces - c.row);
  }
  p.claim_row += c.rows;
  if (p.claim_row == chunk_traces) {
    ++p.claim_chunk;
    p.claim_row = 0;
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
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    p.to_format.wait(hold, [&] {
      return p.stop || p.claim_chunk >= p.chunks_readable ||
             (p.claim_chunk < p.chunks_read && !p.free_blocks.empty());
    });
    if (p.stop || p.claim_chunk >= p.chunks_readable) return;
    text_block* b = p.free_blocks.back();
    p.free_blocks.pop_back();
    const int64_t c = p.claim_chunk;
    const trace_matrix chunk = chunk_rows(p.rows, p.plan, c, c % kRowSets);
    const piece_claim claim = claim_piece(p, chunk.n_traces);
    const uint64_t piece = p.next_piece++;
    hold.unlock();
    char* end = p.plan.parts > 1
                    ? format_parts(b->data.get(), chunk.rows + claim.row,
                                   claim.rows, c * p.plan.per_chunk + claim.row,
                                   p.plan, p.out.lines)
                    : format_piece(b->data.get(), chunk, claim, p.out.lines);
    b->used = static_cast<size_t>(end - b->data.get());
    b->samples = static_cast<uint64_t>(claim.rows) *
                 static_cast<uint64_t>(claim.samples);
    b->chunk = c;
    hold.lock();
    p.finished[piece % p.finished.size()] = b;
    if (--p.unformatted[c % kRowSets] == 0) p.to_read.notify_one();
    p.to_write.notify_one();
  }
}

// Writes the pieces in order until all are written, the output fails, or
// a chunk's text does not fit in the room for it.
void write_pieces(pipeline& p, chunked_outcome& o) {
  std::unique_lock<std::mutex> hold(p.lock);
  for (uint64_t piece = 0;; ++piece) {
    text_block*& slot = p.finished[piece % p.finished.size()];
    p.to_write.wait(hold, [&] {
      return p.stop || slot != nullptr ||
             (p.claim_chunk >= p.chunks_readable && piece == p.next_piece);
    });
    if (p.stop || slot == nullptr) return;  // every piece is written
    text_block* b = slot;
    slot = nullptr;
    bool fits = true;
    if (b->chunk == p.chunks_taken) {
      // The chunk's rows stay until it is taken on.
      const trace_matrix chunk =
          chunk_rows(p.rows, p.plan, b->chunk, b->chunk % kRowSets);
      hold.unlock();
      fits = take_chunk_text(p.out, chunk, p.plan, b->chunk, p.text_room, o);
      hold.lock();
      ++p.chunks_taken;
      p.to_read.notify_one();
    }
    if (!fits) return;
    hold.unlock();
    const bool failed = !hand_over_csv_text(p.out, b->data.get(), b->used);
    if (p.counts != nullptr)
      count_progress(p.counts->samples_written, b->samples);
    hold.lock();
    p.free_blocks.push_back(b);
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
    p.worker_failed = true;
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

// Runs the pipeline; false, having read nothing, when its blocks or its
// threads cannot be had.
bool convert_overlapped(const chunk_run& run, chunked_outcome& o) {
  const chunk_plan& plan = run.plan;
  const int threads = run.threads;
  pipeline p{
      run.in,        run.out,   run.rows, plan, piece_shape_for(plan.n_samples),
      run.text_room, run.counts};
  p.chunks_readable = plan.chunks;
  p.blocks.resize(blocks_for(threads, plan.n_samples));
  for (text_block& b : p.blocks) {
    b.data.reset(new (std::nothrow) char[block_bytes(plan.n_samples)]);
    if (b.data == nullptr) return false;
    p.free_blocks.push_back(&b);
  }
  p.finished.assign(p.blocks.size(), nullptr);
  const wake_handler wake;  // and kWakeSignal blocked here meanwhile
  std::thread reader;
  std::vector<std::thread> workers;
  // Room for every worker first: a thread is never left joinable in a
  // vector that fails to grow.
  workers.reserve(static_cast<size_t>(formatters_for(threads)));
  try {
    for (int i = 0; i < formatters_for(threads); ++i)
      workers.push_back(
          start_worker([&p] { run_worker(p, format_pieces, false); }));
    reader = start_worker([&p] { run_worker(p, read_chunks, true); });
  } catch (...) {
    // No thread or no memory for one: whatever started ends, unread.
    stop_pipeline(p, reader, workers);
    return false;
  }
  write_pieces(p, o);
  stop_pipeline(p, reader, workers);
  o.bytes_read = p.bytes_read;
  o.read_error = p.read_error;
  if (p.worker_failed) o.allocation_failed = true;
  return true;
}

// The rows of `sets` chunks of the plan (no more than it has).
trace_matrix allocate_chunk_rows(const chunk_plan& plan, int sets) {
  return allocate_trace_matrix(
      static_cast<int32_t>(
          std::min<int64_t>(int64_t{plan.per_chunk} * sets, plan.n_traces)),
      plan.n_samples);
}

}  // namespace

chunk_holdings chunk_holdings_for(int32_t n_traces, int32_t n_samples,
                                  int32_t traces_per_chunk, int threads) {
  chunk_holdings h;
  const int32_t per_chunk = traces_in_chunk(n_traces, traces_per_chunk);
  if (n_traces <= 0 || n_samples <= 0 ||
      !overlaps(n_traces, n_samples, per_chunk, threads))
    return h;
  h.row_sets = kRowSets;
  // The pipeline's blocks in units of the writer's, and the writer's own.
  const size_t unit = kCsvBlockSize + kSampleTextSlack;
  const size_t units = (block_bytes(n_samples) + unit - 1) / unit;
  h.csv_blocks =
      static_cast<int32_t>(1 + blocks_for(threads, n_samples) * units);
  return h;
}

chunked_outcome convert_in_chunks(std::FILE* in, csv_writer& out,
                                  const chunk_options& c) {
  chunked_outcome o;
  if (trace_matrix_bytes(c.n_traces, c.n_samples) == 0) return o;
  const chunk_plan whole_rows =
      plan_chunks(c.n_traces, c.n_samples, c.traces_per_chunk);
  // The writer counts into the conversion's counts while it runs.
  progress_counts* const writer_counts = std::exchange(out.counts, c.counts);
  const bool overlapped =
      overlaps(c.n_traces, c.n_samples, whole_rows.per_chunk, c.threads);
  const int32_t parts = overlapped ? row_parts_for(c.n_traces, c.n_samples) : 1;
  const chunk_plan plan = parts > 1 ? plan_parts(c.n_traces, c.n_samples, parts,
                                                 whole_rows.per_chunk)
                                    : whole_rows;
  trace_matrix rows = allocate_chunk_rows(plan, overlapped ? kRowSets : 1);
  if (rows.allocation_failed) {
    out.counts = writer_counts;
    o.allocation_failed = true;
    return o;
  }
  if (!overlapped ||
      !convert_overlapped(
          {in, out, rows, plan, c.counts, c.text_room, c.threads}, o)) {
    if (parts > 1) {  // whole rows after all, one chunk at a time
      free_trace_matrix(rows);
      rows = allocate_chunk_rows(whole_rows, 1);
      if (rows.allocation_failed) {
        out.counts = writer_counts;
        o.allocation_failed = true;
        return o;
      }
    }
    o = convert_one_at_a_time(
        {in, out, rows, whole_rows, c.counts, c.text_room, 1});
  }
  out.counts = writer_counts;
  if (c.kept_rows != nullptr)
    *c.kept_rows = rows;
  else
    free_trace_matrix(rows);
  // The caller learns a failed write's errno from errno, as after fwrite.
  if (out.write_error != 0) errno = out.write_error;
  return o;
}
