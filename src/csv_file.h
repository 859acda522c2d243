// The CSV file on disk, replaced whole, durably and faithfully.
//
// A regular CSV (or the regular file a CSV symlink leads to; the link stays)
// is a replacement: its text goes to a hidden file beside it (taken and
// locked as hidden_name_lock.h tells, and given what the old CSV was as
// file_metadata.h tells), which is flushed to stable storage and renamed
// over it only once everything was written without error; the directory is
// flushed after the rename. Until then the old CSV is untouched, and a failed
// or interrupted run removes the hidden file. The directory is kept open and
// every name in it is made, renamed and removed relative to it, so that a
// directory renamed meanwhile does not matter.
//
// The links at the CSV's name are followed as protected_links.h tells;
// another user's link in a shared directory is a refusal, and so is a CSV
// that is, or leads to, a block device: no CSV is written into a disk.
//
// Written in place instead, locked as it is opened: a pipe or character
// device (a stream); and, emptied only when the text begins, a CSV of another
// user, which a replacement would give to this user (unless this user is root),
// or a CSV that is a mount point, which cannot be renamed over.

#ifndef TRCVERT_CSV_FILE_H_
#define TRCVERT_CSV_FILE_H_

#include <cstdio>
#include <string>

// How the CSV is written.
enum class csv_mode {
  replacement,  // a hidden file beside it, renamed over it at the end
  in_place,     // a regular file that must keep its inode, emptied and written
  stream,       // a pipe or device, written as it is
};

struct csv_file {
  csv_mode mode = csv_mode::replacement;  // as open_csv_file found the CSV
  std::FILE* out = nullptr;
  // The directory that holds the CSV; -1 when it is written in place.
  int dir_fd = -1;
  bool dir_readable = false;  // dir_fd can be flushed itself
  // The hidden file being written, and the name it replaces, both in
  // dir_fd; empty when the CSV is written in place, and once the hidden
  // file is renamed or removed.
  std::string hidden_name;
  std::string target_name;
  bool text_begun = false;  // a CSV in place was emptied for the text
  int old_csv_lock = -1;    // the old CSV, held locked; -1 for none
  // What a signal that ends the run tells once such a file was emptied and
  // until its text is all written (the old CSV is gone, the new one cut
  // short); null for nothing.
  const char* cut_short_line = nullptr;
};

// Why the CSV was not opened.
enum class csv_refusal {
  none,
  cannot_open,
  is_input,
  locked,
  no_hidden_file,      // the directory takes no new file
  hidden_name_in_way,  // a directory (or the like) the run cannot remove
  others_link,         // another user's link in a shared directory
  block_device,        // a disk, which no CSV is written into
};

struct csv_open_result {
  csv_file csv;
  csv_refusal refusal = csv_refusal::none;
  int error = 0;  // errno of a failed open, 0 when the system gave none
  // For no_hidden_file: the directory that does not take a new file.
  std::string directory;
  // For hidden_name_in_way: what stands at the hidden file's path, and
  // whether it is another user's leftover in a sticky directory (else a
  // directory, or the like).
  std::string in_the_way;
  bool in_the_way_is_others = false;
  // For others_link: the link that is not followed.
  std::string link;
};

// Opens the CSV at `path` for writing, as described above; `input_fd` is the
// binary trace file, which the CSV must not be.
csv_open_result open_csv_file(const std::string& path, int input_fd);

// What open_csv_file would refuse, found without creating, emptying or
// keeping anything (no hidden file is made; locks are only asked for and
// let go): the same refusals, or none with the mode the CSV would be
// written in, out null, and for a replacement the directory open in
// dir_fd. Discarded with discard_csv_file.
csv_open_result check_csv_file(const std::string& path, int input_fd);

// The descriptor on whose file system the CSV's text goes: the stream, or,
// where none was opened (a check), the directory; -1 for neither.
int csv_text_fd(const csv_file& csv);

// True when the hidden file's pages are kept in memory (tmpfs, ramfs), so
// that the CSV's bytes take memory as the matrix does.
bool csv_file_in_memory(const csv_file& csv);

// Called before the first byte of text: empties a regular CSV written in
// place (once), so that a run refused or failed before writing leaves it as
// it was, and from then on has a signal tell `cut_short_line`. Returns 0,
// or the errno of the failure, which leaves the file as it was. Nothing for
// a hidden file, a pipe or a device.
int begin_csv_text(csv_file& csv);

// Flushes the stream, which must not have failed, to stable storage and,
// for a hidden file, renames it over the CSV and flushes the directory.
// Returns 0, or the errno of the failed flush or rename, having removed the
// hidden file. A CSV written in place and flushed whole is no longer told
// cut short.
int commit_csv_file(csv_file& csv);

// Closes the stream and removes the hidden file: the old CSV stays.
void discard_csv_file(csv_file& csv);

#endif  // TRCVERT_CSV_FILE_H_
