// The hidden name a replacement CSV is written under, and the locks that
// keep two conversions of one CSV apart.
//
// The hidden file ".<name>.trcvert" beside the CSV is the lock: it is
// created exclusively and held with an exclusive flock from before the
// first byte until after the rename. A second conversion of the same CSV
// finds it held and is refused, never kept waiting; one that no run holds
// was left by a killed run and is removed. No other name is ever removed.
// The old CSV is locked too, which keeps off a conversion that writes it in
// place.

#ifndef TRCVERT_HIDDEN_NAME_LOCK_H_
#define TRCVERT_HIDDEN_NAME_LOCK_H_

#include <string>

// The hidden name of the CSV named `csv_name` (no directory).
std::string hidden_name_of(const std::string& csv_name);

// What taking the hidden name came to.
enum class take {
  owned,       // created and locked by this run
  held,        // another run holds it
  in_the_way,  // a leftover no run holds that cannot be removed (a directory)
  failed,      // the directory takes no new file
};

struct taken_name {
  take outcome = take::failed;
  int fd = -1;    // for owned
  int error = 0;  // for in_the_way and failed
  // For in_the_way: another user's leftover, which the sticky bit keeps
  // (only its owner or the directory's may remove it), not a directory.
  bool others_leftover = false;
};

// Makes the hidden name `name` in `dir_fd` this run's, locked: created
// exclusively, or made anew once a leftover no run holds is removed.
taken_name take_hidden_name(int dir_fd, const char* name);

// What take_hidden_name would come to, found without creating, removing
// or keeping anything: owned where the run could take the name (absent, or
// a leftover it could remove, in a directory that takes new files); its
// fd is always -1. The lock of a file there is only asked for, and let go.
taken_name check_hidden_name(int dir_fd, const char* name);

// The old CSV `name` in `dir_fd`, opened and locked without emptying or
// creating anything: -1 when it cannot be opened, or locked here (no lock
// support), and then `locked_elsewhere` tells whether another run holds it.
int lock_old_csv(int dir_fd, const char* name, bool& locked_elsewhere);

#endif  // TRCVERT_HIDDEN_NAME_LOCK_H_
