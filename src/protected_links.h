// The symlinks at a file's name, followed one at a time by the rule of the
// kernel's fs.protected_symlinks, whether or not the system enforces it.
//
// The programs follow the links at the CSV's and the binary file's names
// themselves (a replacement CSV is made beside the file they lead to, so
// that they stay), where the kernel's own guard never sees them. In a
// sticky directory that others may write (its group or everyone: /tmp, a
// shared scratch), anyone may make a name but only its owner or the
// directory's may remove it: there a symlink is followed only when it
// belongs to the user running the program or to the directory's owner.
// Another user's link could lead to any file, which the run would then
// overwrite or disclose. Each link is examined and read relative to its
// directory held open, so that the link checked is the link followed.

#ifndef TRCVERT_PROTECTED_LINKS_H_
#define TRCVERT_PROTECTED_LINKS_H_

#include <string>

// Where the links at a name end.
struct link_end {
  // The directory that holds `name`, open for reading where this user may
  // read it (`dir_readable`), else only as a place to find names in (a
  // directory of mode 0300); -1 when the links cannot be followed.
  int dir_fd = -1;
  bool dir_readable = false;
  std::string directory;  // its path, as the links spell it
  // No symlink, or nothing yet; or a link of /proc that only the kernel
  // can follow (a descriptor's, where /dev/stdin leads), as `by_kernel`.
  std::string name;
  bool by_kernel = false;
  // Where dir_fd is -1: the path of another user's link in a shared
  // directory, which is not followed; else empty, and `error` is the errno
  // (ELOOP for too many links).
  std::string refused_link;
  int error = 0;
};

// Follows the symlinks at `path`; the caller closes dir_fd.
link_end follow_links(const std::string& path);

#endif  // TRCVERT_PROTECTED_LINKS_H_
