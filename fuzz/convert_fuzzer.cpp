// Load-then-write on arbitrary bytes and shapes, and the same file converted
// in chunks as trcvert-chunks does.
//
// Input: 2 bytes trace count, 2 bytes sample count (signed, kept small),
// 1 byte for the CSV block size and formatter, then the file content, read
// through fmemopen. The CSV must parse back to exactly the file's bytes,
// zero-padded where the file is short, in well-formed lines. The chunked
// conversion, 1 to n_traces traces a chunk (chosen by the input's length),
// must write the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conversion.h"
#include "csv_writer.h"
#include "csv_writer_test_seams.h"
#include "sample_text.h"
#include "trace_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int32_t small_count(uint8_t lo, uint8_t hi, int32_t limit) {
  auto v = static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
  return static_cast<int32_t>(v) % limit;
}

// Parses `csv` and compares it with the expected samples.
void check_csv(const std::string& csv, const std::string& samples,
               int32_t n_traces, int32_t n_samples) {
  if (n_traces <= 0 || n_samples <= 0) {
    check(csv.empty());
    return;
  }
  size_t at = 0;
  for (int32_t i = 0; i < n_traces; ++i) {
    for (int32_t j = 0; j < n_samples; ++j) {
      check(at < csv.size() && csv[at] >= '0' && csv[at] <= '9');
      check(csv[at] != '0' || (at + 1 < csv.size() &&
                               (csv[at + 1] == ',' || csv[at + 1] == '\n')));
      int value = 0;
      size_t digits = 0;
      while (at < csv.size() && csv[at] >= '0' && csv[at] <= '9' &&
             digits < 4) {
        value = value * 10 + (csv[at++] - '0');
        ++digits;
      }
      check(digits <= 3 && value <= 255);
      size_t k = static_cast<size_t>(i) * static_cast<size_t>(n_samples) +
                 static_cast<size_t>(j);
      check(value == static_cast<unsigned char>(samples[k]));
      check(at < csv.size() && csv[at] == (j == n_samples - 1 ? '\n' : ','));
      ++at;
    }
  }
  check(at == csv.size());
}

// The file's bytes as a stream at its start. fmemopen refuses a size of 0:
// an empty file is then a one-byte buffer read from its end.
std::FILE* open_file(std::string& backing, size_t size) {
  std::FILE* in = fmemopen(backing.data(), size, "rb");
  if (in == nullptr) {
    in = fmemopen(backing.data(), 1, "rb");
    if (in != nullptr) std::fseek(in, 0, SEEK_END);
  }
  return in;
}

// The CSV text the chunked conversion writes, `per_chunk` traces at a time;
// without `vector`, through the table formatter alone.
std::string chunked_csv(std::FILE* in, int32_t n_traces, int32_t n_samples,
                        int32_t per_chunk, size_t block_size, bool vector,
                        uint64_t& bytes_read) {
  char* text = nullptr;
  size_t text_size = 0;
  std::FILE* out = open_memstream(&text, &text_size);
  csv_writer writer;
  check(make_csv_writer(writer, out, n_samples, block_size));
  writer.lines = csv_line_format_for(writer.lines.n_samples, vector);
  run_request request;
  request.n_traces = n_traces;
  request.n_samples = n_samples;
  request.chunk = chunk_choice::in_chunks;
  request.traces_per_chunk = per_chunk;
  run_means means;
  means.csv = csv_storage::in_place;
  means.memory = uint64_t{1} << 40;
  const run_plan plan = plan_run(request, means);
  check(!failed(convert_in_chunks(in, writer, plan, bytes_read)));
  check(std::fclose(out) == 0);
  std::string csv(text, text_size);
  std::free(text);
  return csv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int32_t n_traces = small_count(data[0], data[1], 64);
  const int32_t n_samples = small_count(data[2], data[3], 600);
  // Blocks of 1-64 bytes cut the text anywhere; up to 8 KiB let the vector
  // formatter take whole steps. Bit 6 switches to the table formatter.
  const size_t block_size =
      data[4] < 128 ? 1 + data[4] % 64 : size_t{64} * (data[4] - 127);
  const bool vector = (data[4] & 0x40) == 0;
  std::string file(reinterpret_cast<const char*>(data + 5), size - 5);

  std::string backing = file.empty() ? std::string(1, '\0') : file;
  std::FILE* in = open_file(backing, file.size());
  if (in == nullptr) return 0;

  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m =
      load_trace_matrix(in, n_traces, n_samples, failure, bytes_read);
  std::fclose(in);
  check(!failed(failure));
  const uint64_t wanted = trace_matrix_bytes(n_traces, n_samples);
  const uint64_t delivered = file.size() < wanted ? file.size() : wanted;
  check(bytes_read == delivered);

  std::string samples = file.substr(0, wanted);
  samples.resize(wanted, '\0');

  char* text = nullptr;
  size_t text_size = 0;
  std::FILE* out = open_memstream(&text, &text_size);
  write_whole_trace_csv(out, m, {}, block_size, vector);
  std::fclose(out);
  const std::string whole(text, text_size);
  check_csv(whole, samples, n_traces, n_samples);
  std::free(text);
  free_trace_matrix(m);

  in = open_file(backing, file.size());
  if (in == nullptr) return 0;
  const int32_t per_chunk =
      1 + static_cast<int32_t>(
              size % static_cast<size_t>(n_traces > 0 ? n_traces : 1));
  uint64_t chunked_bytes_read = 0;
  const std::string chunked =
      chunked_csv(in, n_traces, n_samples, per_chunk, block_size, vector,
                  chunked_bytes_read);
  std::fclose(in);
  check(chunked == whole);
  check(chunked_bytes_read == delivered);
  return 0;
}
