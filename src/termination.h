// Ending by a signal without leaving debris.
//
// SIGINT, SIGTERM and SIGHUP remove the hidden CSV file that is being
// written (if any) and erase the progress line (if one is shown), then end
// the process by the same signal, so that the shell still sees it. A signal
// that was ignored when the program started (nohup) stays ignored.

#ifndef TRCVERT_TERMINATION_H_
#define TRCVERT_TERMINATION_H_

// Installs the handlers; called once, before any file is made.
void clean_up_on_termination();

// The three signals wait while a file is made and registered, so that no
// signal can come between the two.
void hold_termination_signals();
void release_termination_signals();

// The file the handler removes; null for none. The text is copied.
void remove_on_termination(const char* path);

#endif  // TRCVERT_TERMINATION_H_
