// What only the tests call of the progress line (progress.h): one redraw
// on the calling thread, and the drawing thread started on a line the test
// set up itself, so that what is drawn, and when, can be checked without
// waiting on the drawer's clock. Defined in progress.cpp.

#ifndef TRCVERT_PROGRESS_TEST_SEAMS_H_
#define TRCVERT_PROGRESS_TEST_SEAMS_H_

#include "progress.h"

// Starts the thread that redraws `p`, whose descriptor and counts are set;
// false, and nothing started, when no thread can be had.
bool start_progress_drawer(progress_line& p);

// Draws the line from the counts if a phase has begun and its time has
// come: at once for the first line in place, else once `p.interval` has
// passed since the last line (or, for plain lines, since the line opened).
// What the drawing thread does each time it wakes.
void progress_redraw(progress_line& p);

#endif  // TRCVERT_PROGRESS_TEST_SEAMS_H_
