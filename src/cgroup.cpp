/*
 * Turns the text of /proc/self/cgroup into lists of directories, then reads single numbers out of
 * files in them. controller_cgroups splits the text into lines, parses each into a membership and
 * keeps those that under_controller maps to directories, each list running from the process's own
 * cgroup up to the mount. cgroup_number then takes one such directory and a file name. Unreadable
 * files and malformed lines yield nothing instead of an error.
 */
#include "cgroup.h"

#include <cstdio>
#include <memory>

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// True when the comma-separated `list` holds `name`.
bool lists(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    // Whole names are compared, so "cpu" does not match inside "cpuset,cpuacct". With no comma
    // left, substr takes the rest, which is the last name.
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The cgroup at `path` under `mount` and each ancestor, its own first.
std::vector<std::string> directories_up(const std::string& mount,
                                        std::string path) {
  std::vector<std::string> dirs;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The root adds nothing to the mount, so "/a/b" gives mount/a/b, mount/a and mount, in that
    // order.
    dirs.push_back(mount + (path == "/" ? "" : path));
    if (path.empty() || path == "/") return dirs;
    const size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

// One line of /proc/self/cgroup: hierarchy-id:controllers:path.
struct membership {
  // Views into the line that was parsed, valid only while its text lives; the path is a copy.
  std::string_view id;
  std::string_view controllers;
  std::string path;
};

std::optional<membership> parse_membership(std::string_view line) {
  const size_t first = line.find(':');
  // Only the first two colons separate fields; later ones stay in the path.
  const size_t second =
      first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  membership m;
  m.id = line.substr(0, first);
  m.controllers = line.substr(first + 1, second - first - 1);
  m.path = std::string(line.substr(second + 1));
  return m;
}

// The hierarchy of `m` as a cgroup under `controller`, if it is one.
std::optional<controller_cgroup> under_controller(const kernel_files& files,
                                                  const membership& m,
                                                  std::string_view controller) {
  controller_cgroup c;
  // The unified hierarchy lists no controllers, so it is accepted whichever one is asked for, and
  // the version keeps its default, v2.
  if (m.id == "0" && m.controllers.empty()) {
    c.directories = directories_up(files.cgroup, m.path);
    return c;
  }
  if (!lists(m.controllers, controller)) return std::nullopt;
  c.version = cgroup_version::v1;
  c.directories =
      directories_up(files.cgroup + "/" + std::string(controller), m.path);
  if (m.controllers != controller)
    c.joint_directories =
        directories_up(files.cgroup + "/" + std::string(m.controllers), m.path);
  return c;
}

}  // namespace

std::vector<controller_cgroup> controller_cgroups(const kernel_files& files,
                                                  std::string_view controller) {
  std::vector<controller_cgroup> cgroups;
  const auto text = read_small_file(files.proc + "/self/cgroup");
  if (!text) return cgroups;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const auto m =
        parse_membership(std::string_view(text->data() + at, end - at));
    // Advanced before the checks below, so that a skipped line cannot stall the loop.
    at = end + 1;
    if (!m) continue;
    if (auto c = under_controller(files, *m, controller))
      cgroups.push_back(std::move(*c));
  }
  return cgroups;
}

// The file is closed however the reading ends (a string that cannot grow
// throws).
std::optional<std::string> read_small_file(const std::string& path) {
  std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "re"));
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread returns 0 at the end and on an error alike; after an error the partial text is dropped.
  if (std::ferror(f.get()) != 0) return std::nullopt;
  return text;
}

std::optional<uint64_t> leading_number(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos || text[i] < '0' || text[i] > '9')
    return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, as the product would wrap: at 1844674407370955161 a next digit of
    // 5 still fits, while 6 gives UINT64_MAX.
    if (v > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<uint64_t> cgroup_number(const std::string& dir,
                                      const char* name) {
  const auto text = read_small_file(dir + "/" + name);
  if (!text) return std::nullopt;
  return leading_number(*text);
}
