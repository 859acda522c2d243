// trcvert-chunks as its main runs it, but overlapping its work on several
// processors however few samples the run has, as a large run does: the
// tests' small files then take the path that a large file takes on the
// processors given. Built as tests/overlapping/trcvert-chunks, so that
// its name is the program's.

#include "trcvert.h"

int main(int argc, char** argv) {
  program_settings settings;
  settings.least_overlapped_samples = 0;
  return trcvert_chunks_main(argc, argv, settings);
}
