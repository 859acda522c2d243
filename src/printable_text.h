// Names and argument text made safe to print on one message line.
//
// A file name or an argument may hold any byte but '\0': an escape
// sequence would paint the terminal, and a line feed could forge a line of
// its own. Such bytes are printed as C escapes, as `ls` and coreutils' quoting
// do: "\n", "\t" and the other named ones, "\\" for the backslash itself,
// and three octal digits ("\033") for every other control byte (C0, DEL, and
// C1 in its UTF-8 form) and every byte that is not part of valid UTF-8.
// Printable ASCII, spaces included, and valid UTF-8 characters stay as they
// are, so that a plain name prints exactly as it is.

#ifndef TRCVERT_PRINTABLE_TEXT_H_
#define TRCVERT_PRINTABLE_TEXT_H_

#include <string>
#include <string_view>

// `text` with the bytes above escaped.
std::string printable_text(std::string_view text);

#endif  // TRCVERT_PRINTABLE_TEXT_H_
