// Value-to-text conversion, with the float and date formatters it needs.
#include "config/value_text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace frelvo::config {

namespace {

std::string formatFloat(double f) {
  if (std::isnan(f)) {
    return "NaN";
  }
  if (std::isinf(f)) {
    return f > 0 ? "+Inf" : "-Inf";
  }
  // The shortest digits that read back exactly, then written out without an
  // exponent: 1e23 gives a one and 23 zeros, not the double's exact value.
  std::array<char, 64> buf;
  auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(result.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string formatDate(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string formatClock(const toml::time& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string formatTime(const toml::time& t) {
  std::string out = formatClock(t);
  if (t.nanosecond != 0) {
    out += fmt::format(".{:09}", t.nanosecond);
  }
  return out;
}

// The way Go prints a time.Time: "2006-01-02 15:04:05.999999999 -0700 MST",
// the zone named UTC at offset zero and by its offset otherwise.
std::string formatOffsetDateTime(const toml::date& d, const toml::time& t, int minutes) {
  std::string out = formatDate(d) + " " + formatClock(t);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const int magnitude = std::abs(minutes);
  const std::string offset =
      fmt::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out += " " + offset + " " + (minutes == 0 ? "UTC" : offset);
  return out;
}

}  // namespace

std::string ValueText(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return fmt::format("{}", node.as_integer()->get());
    case toml::node_type::floating_point:
      return formatFloat(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date:
      return formatDate(node.as_date()->get());
    case toml::node_type::time:
      return formatTime(node.as_time()->get());
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      if (!dt.offset) {
        return formatDate(dt.date) + "T" + formatTime(dt.time);
      }
      return formatOffsetDateTime(dt.date, dt.time, dt.offset->minutes);
    }
    default:
      return "";  // arrays and tables have no string form
  }
}

}  // namespace frelvo::config
