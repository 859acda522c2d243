/*
 * Takes the input's state with fstat on the descriptor that is read, not on the path, so the later
 * comparison concerns the open file even if the path has come to name another.
 */
#include "input_file.h"

#include <cerrno>

namespace {

input_state state_of(const struct stat& st) {
  input_state s;
  s.regular = S_ISREG(st.st_mode);
  if (!s.regular) return s;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::FILE* open_input_file(const std::string& path, input_state& at_open) {
  std::FILE* in = std::fopen(path.c_str(), "rbe");
  if (in == nullptr) return nullptr;
  struct stat st {};
  int error = 0;
  if (fstat(fileno(in), &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  if (error != 0) {
    std::fclose(in);
    // fclose may overwrite errno, so the saved error is put back after it for the caller.
    errno = error;
    return nullptr;
  }
  at_open = state_of(st);
  return in;
}

bool input_changed(std::FILE* in, const input_state& at_open) {
  if (!at_open.regular) return false;
  struct stat st {};
  // A state that can no longer be taken counts as changed.
  if (fstat(fileno(in), &st) != 0) return true;
  const input_state now = state_of(st);
  return now.size != at_open.size ||
         !same_time(now.modified, at_open.modified) ||
         !same_time(now.changed, at_open.changed);
}
