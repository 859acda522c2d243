#include "machine.h"

#include "csv_reservation.h"
#include "obtainable_memory.h"
#include "usable_processors.h"

namespace {

// Where the CSV's text goes, as the budget counts it: a pipe or device
// takes it as it comes, a hidden file on tmpfs or ramfs keeps it in memory,
// any other file in pages the kernel writes back.
csv_storage storage_of(const csv_file& csv) {
  switch (csv.mode) {
    case csv_mode::stream:
      return csv_storage::in_place;
    case csv_mode::in_place:
      return csv_storage::on_disk;
    case csv_mode::replacement:
      break;
  }
  return csv_file_in_memory(csv) ? csv_storage::in_memory
                                 : csv_storage::on_disk;
}

}  // namespace

run_means measure_means(const csv_file& csv, thread_choice threads) {
  run_means m;
  m.csv = storage_of(csv);
  m.memory = obtainable_memory();
  if (threads == thread_choice::usable_processors)
    m.processors = usable_processors();
  if (csv.mode == csv_mode::replacement) m.disk = disk_room(csv_text_fd(csv));
  return m;
}
