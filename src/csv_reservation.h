// The CSV's room on its file system, reserved before its text is written.
//
// Several runs that each found room enough before they began would all
// fail as they write once together they need more than there is. So a run
// reserves the bytes its text takes on the hidden file (fallocate with
// FALLOC_FL_KEEP_SIZE: the blocks, or tmpfs's pages, are the file's, its
// size stays 0) before its first byte: of runs that cannot all fit, those
// that reserve first convert, the others are refused unwritten. Runs
// reserve one at a time on each file system, holding an flock on its root
// directory (or, where that cannot be opened, on the CSV's own directory):
// two reservations made at once could each take part of the room and both
// fail. A reservation that failed gives back what it took before the next
// is made. On tmpfs, whose reservation costs the run its pages' clearing,
// a run with room free for four times the most its text can take reserves
// nothing: the caller asks room_is_ample first.

#ifndef TRCVERT_CSV_RESERVATION_H_
#define TRCVERT_CSV_RESERVATION_H_

#include <cstdint>

#include "csv_file.h"

enum class reservation_outcome {
  reserved,      // the bytes are the CSV's until it is renamed or removed
  no_room,       // the file system has less room than the bytes
  not_reserved,  // nothing reserved: the text is written as it comes
};

struct csv_reservation {
  reservation_outcome outcome = reservation_outcome::not_reserved;
  uint64_t bytes = 0;  // reserved
  uint64_t room = 0;   // for no_room: the free room, as disk_room counts it
};

// Whether `csv` is kept in memory (tmpfs) with room free for four times
// `bytes`: there nothing is reserved, and the text need not be counted.
bool room_is_ample(const csv_file& csv, uint64_t bytes);

// Reserves `bytes` for the text of `csv`, a hidden file with nothing
// written yet. Where the file system has less room free than that, nothing
// is asked of it (no_room). Where it takes no reservation (ramfs, some
// network file systems), or the CSV is written in place, not_reserved.
csv_reservation reserve_csv_room(const csv_file& csv, uint64_t bytes);

// Bytes free to this user on the file system of the regular file or
// directory open on `fd` (with CAP_SYS_RESOURCE, the blocks kept back from
// others too); UINT64_MAX for a pipe or device, for a file system that
// counts no blocks (ramfs: its files take memory, which the budget counts),
// or when the system cannot tell.
uint64_t disk_room(int fd);

// Gives back the reserved room past the text written so far: for a
// reservation of more than the text took. 0, or the errno of the failure.
int give_back_unused_room(const csv_file& csv);

#endif  // TRCVERT_CSV_RESERVATION_H_
