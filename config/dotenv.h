// The dotenv format: KEY=VALUE lines of variables for a program's environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frelvo::config {

struct Dotenv {
  // The variables in the order written; a name written twice appears twice.
  std::vector<std::pair<std::string, std::string>> vars;
  // The numbers (from 1) of the lines that did not parse and were skipped.
  std::vector<size_t> badLines;
};

// Parses content line by line. Blank lines and lines starting with "#" are
// skipped. Every other line is NAME=VALUE, with an optional "export " before
// it and blanks allowed around the "=": NAME is a letter or "_" followed by
// letters, digits, "_" or "."; VALUE is
// - in single quotes: taken literally up to the next single quote;
// - in double quotes: up to the next unescaped double quote, with \n a line
//   feed, \" a double quote and \\ a backslash (any other backslash stays);
// - else the rest of the line up to a " #" comment, trimmed of blanks.
// After a closing quote only blanks and a "#" comment may follow. A line
// that breaks these rules is skipped and its number noted. A "\r" before a
// line's end is dropped.
Dotenv ParseDotenv(std::string_view content);

}  // namespace frelvo::config
