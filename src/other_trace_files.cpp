#include "other_trace_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <optional>

namespace {

// The largest <K> a count gives: 2147483647 / 1000.
constexpr int32_t kMostThousands = INT32_MAX / 1000;

// The <K> of `text` as n_traces / 1000 prints it: "0", or digits without a
// leading zero, from 0 to kMostThousands; none for anything else ("-1",
// "01"), which no count gives.
std::optional<int32_t> thousands_of(std::string_view text) {
  if (text.empty() || text.size() > 7 || (text[0] == '0' && text.size() > 1))
    return std::nullopt;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > kMostThousands) return std::nullopt;
  return value;
}

// The <K> of a directory entry named by the template, if it is one.
std::optional<int32_t> thousands_in_name(std::string_view name,
                                         std::string_view prefix,
                                         std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() ||
      !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  return thousands_of(
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

int64_t regular_size(DIR* dir, const char* name) {
  struct stat st {};
  if (fstatat(dirfd(dir), name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

int32_t first_n_traces(int32_t thousands) { return thousands * 1000; }

int32_t last_n_traces(int32_t thousands) {
  return thousands == kMostThousands ? INT32_MAX : thousands * 1000 + 999;
}

std::vector<other_trace_file> other_trace_files(const std::string& directory,
                                                std::string_view name_template,
                                                int32_t skip) {
  std::vector<other_trace_file> files;
  const size_t at = name_template.find("%d");
  if (at == std::string_view::npos) return files;
  const std::string_view prefix = name_template.substr(0, at);
  const std::string_view suffix = name_template.substr(at + 2);
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return files;
  try {
    while (const dirent* entry = readdir(dir)) {
      const std::optional<int32_t> k =
          thousands_in_name(entry->d_name, prefix, suffix);
      if (!k || *k == skip) continue;
      files.push_back({entry->d_name, *k, regular_size(dir, entry->d_name)});
    }
  } catch (const std::bad_alloc&) {
    files.clear();  // a line the report can do without
  }
  closedir(dir);
  std::sort(files.begin(), files.end(),
            [](const other_trace_file& a, const other_trace_file& b) {
              return a.thousands < b.thousands;
            });
  return files;
}
