// Runs the program named by its first argument (the path of trcvert or
// trcvert-chunks) with the arguments after it, as that program's main does,
// but with the quick progress settings of quick_progress.h, and with
// trcvert-chunks overlapping its work on several processors however few
// samples the run has, as a large run does.

#include <cstring>
#include <string_view>

#include "quick_progress.h"
#include "trcvert.h"

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  program_settings quick;
  quick.progress.terminal_min_bytes = kQuickProgressMinBytes;
  quick.progress.plain_interval = kQuickPlainInterval;
  quick.least_overlapped_samples = 0;
  const bool chunks = std::string_view(argv[1]).ends_with("trcvert-chunks");
  return chunks ? trcvert_chunks_main(argc - 1, argv + 1, quick)
                : trcvert_main(argc - 1, argv + 1, quick);
}
