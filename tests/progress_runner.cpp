// Runs the program named by its first argument (the path of trcvert or
// trcvert-chunks) with the arguments after it, as that program's main does,
// but with the quick progress settings of quick_progress.h.

#include <cstring>
#include <string_view>

#include "quick_progress.h"
#include "trcvert.h"

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  progress_settings quick;
  quick.terminal_min_bytes = kQuickProgressMinBytes;
  quick.plain_interval = kQuickPlainInterval;
  const bool chunks = std::string_view(argv[1]).ends_with("trcvert-chunks");
  return chunks ? trcvert_chunks_main(argc - 1, argv + 1, quick)
                : trcvert_main(argc - 1, argv + 1, quick);
}
