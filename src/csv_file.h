// The CSV file on disk, replaced whole.
//
// A regular CSV (or the regular file a CSV symlink leads to; the link stays)
// is written to a hidden file beside it, ".<name>.XXXXXX", which is renamed
// over it only once everything was written and closed without error. Until
// then the old CSV is untouched, and a failed or interrupted run removes the
// hidden file. A pipe or device is written in place.
//
// A second conversion to the same CSV is refused while one runs: each run
// holds an exclusive lock on its hidden file, and a new run looks for locked
// hidden files of the same name (under a brief lock on the directory, so
// that two runs starting together cannot both miss each other). It also
// takes the lock on the old CSV itself. Nothing is created or emptied under
// the CSV's own name to hold a lock.

#ifndef TRCVERT_CSV_FILE_H_
#define TRCVERT_CSV_FILE_H_

#include <cstdio>
#include <string>

struct csv_file {
  std::FILE* out = nullptr;
  // The hidden file being written, and the name it replaces; both empty
  // when the CSV is written in place.
  std::string hidden_path;
  std::string target_path;
  int old_csv_lock = -1;  // the old CSV, held locked; -1 for none
};

// Why the CSV was not opened.
enum class csv_refusal { none, cannot_open, is_input, locked };

struct csv_open_result {
  csv_file csv;
  csv_refusal refusal = csv_refusal::none;
  int error = 0;  // errno of a failed open, 0 when the system gave none
};

// Opens the CSV at `path` for writing, as described above; `input_fd` is the
// binary trace file, which the CSV must not be.
csv_open_result open_csv_file(const std::string& path, int input_fd);

// True when the hidden file's pages are kept in memory (tmpfs, ramfs), so
// that the CSV's bytes take memory as the matrix does.
bool csv_file_in_memory(const csv_file& csv);

// Closes the stream, which must not have failed, and, for a hidden file,
// renames it over the CSV. Returns 0, or the errno of the failed close or
// rename, having removed the hidden file.
int commit_csv_file(csv_file& csv);

// Closes the stream and removes the hidden file: the old CSV stays.
void discard_csv_file(csv_file& csv);

#endif  // TRCVERT_CSV_FILE_H_
