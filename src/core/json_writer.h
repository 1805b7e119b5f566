// Compact JSON writer: no whitespace, object members in the object's
// (ascending) key order, integers in decimal, doubles in the shortest form
// that reads back to the same value and always as a float ("7.0", "1e30"),
// non-finite doubles as null. Strings escape only the quote, the backslash
// and control characters; everything else is written as raw UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "core/json_value.h"

namespace velto {

std::string write_json(const JsonValue& value);
// Appends the text of `value` to `out`.
void write_json_into(std::string& out, const JsonValue& value);

// The pieces, for code that writes members in an order of its own.
// Appends `s` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);
// Appends the shortest round-trip form of `d`: plain decimal for magnitudes
// from 1e-5 up to below 1e16, a whole number ending in ".0" ("7.0",
// "3000000000.0"), otherwise with an exponent ("1e16", "1.5e-7"). NaN and
// the infinities are written as null.
void append_json_double(std::string& out, double d);

}  // namespace velto
