#include "trace_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "progress_counts.h"
#include "rows.h"
#include "sample_text.h"
#include "short_copy.h"

namespace {

// One block read. The stream is read by one thread at a time, never
// shared while it is read, so glibc's lock-free variant is safe; with millions
// of short rows the lock taken by each fread is a fifth of the whole run. A
// block the stream's buffer already holds is copied from it directly, as
// glibc's own getc macros take single bytes: the call into the library is most
// of the cost of reading a short row. Anything else (an empty buffer, the end
// of the file, an error) goes through fread.
size_t read_block(uint8_t* into, size_t size, std::FILE* in) {
#ifdef __GLIBC__
  if (static_cast<size_t>(in->_IO_read_end - in->_IO_read_ptr) >= size) {
    const auto* from = reinterpret_cast<const uint8_t*>(in->_IO_read_ptr);
    if (size <= kMaxShortCopy) {
      copy_short(into, from, size);
    } else {
      std::memcpy(into, from, size);
    }
    in->_IO_read_ptr += size;
    return size;
  }
  return fread_unlocked(into, 1, size, in);
#else
  return std::fread(into, 1, size, in);
#endif
}

// Waits until `in` has more to give (or its end, or a signal): the read a
// signal interrupted is taken up again from there. A handler that a
// sanitizer defers to the next call it watches runs meanwhile, so that a
// termination signal still ends the run.
void wait_for_input(std::FILE* in) {
  pollfd input{};
  input.fd = fileno(in);
  input.events = POLLIN;
  poll(&input, 1, -1);
}

// Reads `size` bytes, as many as the file has; a read that a signal
// interrupted goes on where it stopped unless `stop` says the caller sent
// it. Sets `error` to the errno of a failed read (EIO where none was set).
size_t read_row(uint8_t* into, size_t size, std::FILE* in,
                const std::atomic<bool>* stop, int& error) {
  size_t got = 0;
  for (;;) {
    errno = 0;
    got += read_block(into + got, size - got, in);
    if (got == size || std::ferror(in) == 0) return got;
    const int cause = errno != 0 ? errno : EIO;
    if (cause != EINTR || (stop != nullptr && stop->load())) {
      error = cause;
      return got;
    }
    std::clearerr(in);
    wait_for_input(in);
  }
}

// Long rows are read, and counted, a piece at a time, so that the progress
// shown moves as the bytes arrive, not a row at a time.
constexpr size_t kCountedPiece = size_t{256} << 10;

// read_row in pieces, each counted into `counts` (where given) as it
// arrives.
size_t read_counted_row(uint8_t* into, size_t size, std::FILE* in,
                        const std::atomic<bool>* stop, int& error,
                        progress_counts* counts) {
  size_t got = 0;
  while (got < size) {
    const size_t piece = std::min(size - got, kCountedPiece);
    const size_t n = read_row(into + got, piece, in, stop, error);
    got += n;
    if (counts != nullptr) count_progress(counts->bytes_read, n);
    if (n < piece) break;
  }
  return got;
}

// Zeroes everything from row `first`, byte `offset` on: what the file did
// not deliver.
void zero_rest(const trace_matrix& m, int32_t first, size_t offset) {
  const auto n = static_cast<size_t>(m.n_samples);
  std::memset(m.rows[first] + offset, 0, n - offset);
  for (int32_t i = first + 1; i < m.n_traces; ++i) std::memset(m.rows[i], 0, n);
}

}  // namespace

trace_matrix load_trace_matrix(std::FILE* in, int32_t n_traces,
                               int32_t n_samples, run_failure& failure,
                               uint64_t& bytes_read, progress_counts* counts) {
  trace_matrix m = allocate_trace_matrix(n_traces, n_samples);
  bytes_read = 0;
  if (m.rows != nullptr)
    bytes_read = read_trace_rows(in, m, failure, counts);
  else if (trace_matrix_bytes(n_traces, n_samples) != 0)
    record_failure(failure, failure_of(failure_kind::memory_denied, ENOMEM));
  return m;
}

uint64_t read_trace_rows(std::FILE* in, const trace_matrix& m,
                         run_failure& failure, progress_counts* counts,
                         const std::atomic<bool>* stop) {
  uint64_t bytes_read = 0;
  if (m.rows == nullptr || m.n_traces <= 0 || m.n_samples <= 0) return 0;
  const auto n = static_cast<size_t>(m.n_samples);
  int error = 0;
  for (int32_t i = 0; i < m.n_traces; ++i) {
    size_t got = read_counted_row(m.rows[i], n, in, stop, error, counts);
    bytes_read += got;
    if (got < n) {
      zero_rest(m, i, got);
      break;
    }
  }
  if (error != 0)
    record_failure(failure, failure_of(failure_kind::read_failed, error));
  return bytes_read;
}

std::optional<uint64_t> count_trace_text(int fd, uint64_t bytes) {
  struct stat st {};
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || at < 0) return {};
  // On the stack: the pass needs no memory the run's budget did not count.
  uint8_t buffer[size_t{64} << 10];
  uint64_t text = 0;
  uint64_t left = bytes;
  while (left > 0) {
    const size_t want = left < sizeof buffer ? left : sizeof buffer;
    const ssize_t got = pread(fd, buffer, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    const auto n = static_cast<size_t>(got);
    text += samples_text_bytes(buffer, n);
    left -= n;
    at += got;
  }
  return text + kMinSampleText * left;
}
