// Values as text: how a TOML value reads when a string is asked for.
#pragma once

#include <toml++/toml.h>

#include <string>

namespace frelvo::config {

// The value's text the way Go formats the decoded value: a string as it is,
// integers in decimal, floats in the shortest digits that read back exactly
// and without an exponent ("NaN", "+Inf", "-Inf"), booleans, local dates,
// times and date-times in TOML's form, an offset date-time as Go prints a
// time.Time ("1979-05-27 07:32:00 +0000 UTC"). Arrays and tables give "".
std::string ValueText(const toml::node& node);

}  // namespace frelvo::config
