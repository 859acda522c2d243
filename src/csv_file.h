// The CSV file on disk, replaced whole, durably and faithfully.
//
// A regular CSV (or the regular file a CSV symlink leads to; the link stays)
// is written to a hidden file beside it, ".<name>.trcvert", which is flushed
// to stable storage and renamed over it only once everything was written
// without error; the directory is flushed after the rename. Until then the
// old CSV is untouched, and a failed or interrupted run removes the hidden
// file. The hidden file is made with mode 0666, which the umask and a
// default ACL of the directory cut as for any new file, then given the old
// CSV's owner and group (as far as this user may set them), its extended
// attributes (ACLs included) and its mode. The directory is kept open and
// every name in it is made, renamed and removed relative to it, so that a
// directory renamed meanwhile does not matter.
//
// The hidden file's name is the lock: it is created exclusively and held
// with an exclusive flock from before the first byte until after the
// rename. A second conversion of the same CSV finds it held and is refused,
// never kept waiting; one that no run holds was left by a killed run and is
// removed. No other name is ever removed. The old CSV is locked too, which
// keeps off a conversion that writes it in place.
//
// Written in place instead, emptied as it is opened and locked: a pipe or
// device; a CSV of another user, which a replacement would give to this
// user (unless this user is root); a CSV that is a mount point, which
// cannot be renamed over.

#ifndef TRCVERT_CSV_FILE_H_
#define TRCVERT_CSV_FILE_H_

#include <cstdio>
#include <string>

struct csv_file {
  std::FILE* out = nullptr;
  // The directory that holds the CSV; -1 when it is written in place.
  int dir_fd = -1;
  bool dir_readable = false;  // dir_fd can be flushed itself
  // The hidden file being written, and the name it replaces, both in
  // dir_fd; empty when the CSV is written in place.
  std::string hidden_name;
  std::string target_name;
  bool in_place_regular = false;  // a regular file written in place
  int old_csv_lock = -1;          // the old CSV, held locked; -1 for none
};

// Why the CSV was not opened.
enum class csv_refusal { none, cannot_open, is_input, locked, no_hidden_file };

struct csv_open_result {
  csv_file csv;
  csv_refusal refusal = csv_refusal::none;
  int error = 0;  // errno of a failed open, 0 when the system gave none
  // For no_hidden_file: the directory that does not take a new file.
  std::string directory;
};

// Opens the CSV at `path` for writing, as described above; `input_fd` is the
// binary trace file, which the CSV must not be.
csv_open_result open_csv_file(const std::string& path, int input_fd);

// True when the hidden file's pages are kept in memory (tmpfs, ramfs), so
// that the CSV's bytes take memory as the matrix does.
bool csv_file_in_memory(const csv_file& csv);

// Flushes the stream, which must not have failed, to stable storage and,
// for a hidden file, renames it over the CSV and flushes the directory.
// Returns 0, or the errno of the failed flush or rename, having removed the
// hidden file.
int commit_csv_file(csv_file& csv);

// Closes the stream and removes the hidden file: the old CSV stays.
void discard_csv_file(csv_file& csv);

#endif  // TRCVERT_CSV_FILE_H_
