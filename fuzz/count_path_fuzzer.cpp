// Count conversion and path composition on arbitrary text.
//
// Input: count text, '\0', directory text, '\0', path template (all optional).
// parse_count must accept exactly what strtoll reads whole (base 10, no '-',
// from 0 to 2147483647), and the composed names must be the directory, the
// fixed middle and the thousands figure, whatever the directory holds.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trcvert.h"

namespace {

// strtoll takes white space, a sign and digits; a count is that with no
// '-', with digits right after the sign, and nothing after the digits.
std::optional<int32_t> reference_count(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string::npos || text[start] == '-') return std::nullopt;
  size_t digits = start + (text[start] == '+' ? 1 : 0);
  if (digits >= text.size() || text[digits] < '0' || text[digits] > '9')
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::vector<std::string> split_at_nul(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  parts.resize(3);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = split_at_nul(data, size);
  const std::string& count_text = parts[0];
  const std::string& directory = parts[1];

  std::optional<int32_t> count = parse_count(count_text.c_str());
  if (count != reference_count(count_text)) std::abort();
  int32_t n = count.value_or(0);

  const std::string middle = "/sensor_traces_hw_" + std::to_string(n / 1000);
  if (compose_trace_path(directory, n, kInputPathTemplate) !=
          directory + middle + "k.bin" ||
      compose_trace_path(directory, n, kOutputPathTemplate) !=
          directory + middle + "k.csv")
    std::abort();

  // Any template: bounded output, no reads past its end.
  std::string any = compose_trace_path(directory, n, parts[2]);
  if (any.size() > parts[2].size() * (directory.size() + 12) + 1) std::abort();
  return 0;
}
