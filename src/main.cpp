/*
 * Passes the arguments to trcvert_main, whose result becomes the exit status.
 */
#include "trcvert.h"

int main(int argc, char** argv) { return trcvert_main(argc, argv); }
