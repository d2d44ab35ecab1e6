// UTF-8 decoding and encoding, and the case and white-space rules read through them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace frelvo::platform {

// The code point a decoder reads in place of a byte that is not UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its
// length; an invalid or truncated sequence, an overlong form or a surrogate
// gives kRuneError with length 1, so every byte is consumed exactly once. An
// empty s gives kRuneError with length 0.
struct Rune {
  char32_t value;
  size_t width;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r to out.
void AppendRune(std::string& out, char32_t r);

// Unicode simple lower case, one code point at a time, for two kinds of
// reader. LowerKeepingInvalid copies a byte that is not UTF-8 as it is, so
// keys that differ in such bytes stay apart. LowerReplacingInvalid writes
// U+FFFD for it, as a decoder reads it, so it counts three bytes in a
// byte-wise edit distance.
std::string LowerKeepingInvalid(std::string_view s);
std::string LowerReplacingInvalid(std::string_view s);

// White space as Go's unicode.IsSpace has it: the ASCII and Latin-1 blanks,
// and the separator categories beyond Latin-1.
bool IsSpace(char32_t r);

// The words of s between runs of IsSpace; a byte that is not UTF-8 is no space.
std::vector<std::string> SplitAtSpace(std::string_view s);

}  // namespace frelvo::platform
