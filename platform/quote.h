// Double-quoted, escaped renderings of text, byte-compatible with Go's %q.
#pragma once

#include <string>
#include <string_view>

namespace frelvo::platform {

// Printable: Unicode letters, marks, numbers, punctuation and symbols, and the ASCII blank.
bool IsPrint(char32_t r);

// s in double quotes: \" and \\, \a \b \f \n \r \t \v, \xNN for invalid bytes
// and other ASCII controls, \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable characters stand as they are.
std::string Quote(std::string_view s);

// A file name as it may reach the terminal: unchanged when it is valid UTF-8
// of printable characters only, else Quote(name). A name holding a line
// break, an escape sequence or invalid bytes could otherwise forge a log
// line or drive the terminal.
std::string SafeName(std::string_view name);

// One character in single quotes with the same escapes (\' instead of \").
std::string QuoteRune(char32_t r);

// True when s can stand between backquotes unchanged: valid UTF-8, no
// backquote, no control character other than tab, no DEL, no byte-order mark.
bool CanBackquote(std::string_view s);

// s in backquotes when CanBackquote(s), else Quote(s).
std::string QuoteBackquoted(std::string_view s);

}  // namespace frelvo::platform
