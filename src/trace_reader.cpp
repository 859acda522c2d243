#include "trace_reader.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "heap_tuning.h"
#include "run_budget.h"
#include "short_copy.h"

namespace {

// One block read. The stream is read by one thread at a time, never
// shared while it is read, so glibc's lock-free variant is safe; with millions of short rows the lock
// taken by each fread is a fifth of the whole run. A block the stream's
// buffer already holds is copied from it directly, as glibc's own getc
// macros take single bytes: the call into the library is most of the cost
// of reading a short row. Anything else (an empty buffer, the end of the
// file, an error) goes through fread.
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
  }
}

void free_rows(uint8_t** rows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) std::free(rows[i]);
  std::free(rows);
}

// Allocates the row table and every row, or nothing at all. A table larger
// than the address space can hold (on 32-bit systems) fails as malloc would.
uint8_t** allocate_rows(int32_t n_traces, int32_t n_samples) {
  const uint64_t table_bytes =
      static_cast<uint64_t>(n_traces) * sizeof(uint8_t*);
  if (table_bytes > PTRDIFF_MAX) return nullptr;
  const auto table_size = static_cast<size_t>(table_bytes);
  const auto row_size = static_cast<size_t>(n_samples);
  heap_growth growth = tune_heap_for_rows(n_traces, row_size,
                                          rows_heap_bytes(n_traces, n_samples));
  auto** rows = static_cast<uint8_t**>(std::malloc(table_size));
  if (rows == nullptr) {
    finish_heap_tuning(growth);
    return nullptr;
  }
  note_allocation(growth, rows, table_size);
  for (int32_t i = 0; i < n_traces; ++i) {
    rows[i] = static_cast<uint8_t*>(std::malloc(row_size));
    if (rows[i] == nullptr) {
      finish_heap_tuning(growth);
      free_rows(rows, i);
      return nullptr;
    }
    note_allocation(growth, rows[i], row_size);
  }
  finish_heap_tuning(growth);
  return rows;
}

// Zeroes everything from row `first`, byte `offset` on: what the file did
// not deliver.
void zero_rest(trace_matrix& m, int32_t first, size_t offset) {
  const auto n = static_cast<size_t>(m.n_samples);
  std::memset(m.rows[first] + offset, 0, n - offset);
  for (int32_t i = first + 1; i < m.n_traces; ++i) std::memset(m.rows[i], 0, n);
}

}  // namespace

trace_matrix allocate_trace_matrix(int32_t n_traces, int32_t n_samples) {
  trace_matrix m;
  m.n_traces = n_traces;
  m.n_samples = n_samples;
  if (trace_matrix_bytes(n_traces, n_samples) == 0) return m;
  if ((m.rows = allocate_rows(n_traces, n_samples)) == nullptr)
    m.allocation_failed = true;
  return m;
}

trace_matrix load_trace_matrix(std::FILE* in, int32_t n_traces,
                               int32_t n_samples,
                               const progress_callback& progress) {
  trace_matrix m = allocate_trace_matrix(n_traces, n_samples);
  if (m.rows != nullptr) read_trace_rows(in, m, progress);
  return m;
}

void read_trace_rows(std::FILE* in, trace_matrix& m,
                     const progress_callback& progress,
                     const std::atomic<bool>* stop) {
  m.bytes_read = 0;
  m.read_error = 0;
  if (m.rows == nullptr || trace_matrix_bytes(m.n_traces, m.n_samples) == 0)
    return;
  const auto n = static_cast<size_t>(m.n_samples);
  uint64_t next_report = kProgressStep;
  for (int32_t i = 0; i < m.n_traces; ++i) {
    size_t got = read_row(m.rows[i], n, in, stop, m.read_error);
    m.bytes_read += got;
    if (got < n) {
      zero_rest(m, i, got);
      break;
    }
    step_progress(progress, m.bytes_read, next_report);
  }
  if (progress) progress(m.bytes_read);
}

void free_trace_matrix(trace_matrix& matrix) {
  if (matrix.rows != nullptr) free_rows(matrix.rows, matrix.n_traces);
  matrix.rows = nullptr;
}
