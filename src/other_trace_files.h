// The binary trace files a directory holds besides the one a run looked
// for: where the named .bin does not exist, what is there often shows a
// count typo (n_traces 10000 for 1000) or counts given in the other order.

#ifndef TRCVERT_OTHER_TRACE_FILES_H_
#define TRCVERT_OTHER_TRACE_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct other_trace_file {
  std::string name;       // as the directory holds it
  int32_t thousands = 0;  // <K>: it stands for n_traces K x 1000 and on
  int64_t size = -1;      // a regular file's size (through links), else -1
};

// The first and last n_traces a file of `thousands` stands for (the last
// no more than 2147483647).
int32_t first_n_traces(int32_t thousands);
int32_t last_n_traces(int32_t thousands);

// The files in `directory` named `name_template` ("sensor_traces_hw_%dk.bin")
// with a <K> that some count gives, other than `skip`, sorted by <K>;
// none where the directory cannot be read.
std::vector<other_trace_file> other_trace_files(const std::string& directory,
                                                std::string_view name_template,
                                                int32_t skip);

#endif  // TRCVERT_OTHER_TRACE_FILES_H_
