// Ending by a signal without leaving debris.
//
// Every signal whose default action ends the process and that can be
// caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the
// real-time signals and the rest) removes the hidden CSV file that is being
// written (if any) and erases the terminal line (if one is shown), then ends
// the process by the same signal, so that the shell still sees it. The
// handler runs on whichever thread the signal lands on: one aimed at a
// single thread (tgkill) ends the run as one aimed at the process. While
// the handler runs, all of these signals wait, so a second one cannot end
// the process before the file is gone. A signal that was ignored when the
// program started (nohup), or that already has a handler of its own (a
// sanitizer's), is left as it is. Where the run has registered a line that
// tells what it leaves cut short, the handler writes it to standard output
// after erasing the terminal line.

#ifndef TRCVERT_TERMINATION_H_
#define TRCVERT_TERMINATION_H_

// Installs the handlers; called once, before any file is made.
void clean_up_on_termination();

// The handled signals wait while a file is made, registered, renamed or
// removed, so that no signal can come between the file and its
// registration. Not nested: release restores the mask hold found.
void hold_termination_signals();
void release_termination_signals();

// The terminal line the handler erases before the process ends: the
// descriptor a line is shown on now, or -1 once it is erased. Whoever draws
// the line says so; callable from any thread.
void erase_on_termination(int line_fd);

// Erases the line registered above, if one is shown; safe in a signal
// handler, and what the handler does.
void erase_shown_line();

// Writes to `fd` what erases a terminal line ('\r', then clear to its
// end) in one write, neither retried nor reported: the one erase sequence,
// for the handler and the line's own end alike. Safe in a signal handler.
void erase_terminal_line(int fd);

// The line the handler writes to standard output, where it takes it at
// once, before the process ends: what the user must know of a file the run
// leaves cut short; null for none. Not copied: the text must stay as long
// as it is registered. Callable from any thread.
void tell_on_termination(const char* line);

// The file the handler removes: `name` in the directory `dir_fd`, which
// stays open as long as the file is registered; a null `name` for none.
// The name is copied.
void remove_on_termination(int dir_fd, const char* name);

#endif  // TRCVERT_TERMINATION_H_
