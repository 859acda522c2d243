/*
 * Hands the command line to trcvert_chunks_main and returns its status.
 */
#include "trcvert.h"

int main(int argc, char** argv) { return trcvert_chunks_main(argc, argv); }
