// Number, boolean and quoted-string texts in the forms the option parser accepts and
// prints: integers with base prefixes and digit-separating underscores, the twelve
// boolean words, shortest round-trip floats and double-quoted strings with escapes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::strconv {

// Why a number text was refused.
enum class NumError {
  Syntax,  // not a number in the accepted form
  Range,   // a number, but outside the type's range
};

// The message an option reports for a refused number: "parse error" or
// "value out of range".
std::string_view NumErrorText(NumError e);

// Reads an unsigned integer. With base 0 the prefix decides: "0x" hexadecimal, "0o" or a
// leading "0" octal, "0b" binary, else decimal; only then may "_" separate digits.
// bits (1..64) bounds the result. No sign is accepted.
std::expected<uint64_t, NumError> ParseUint(std::string_view s, int base, int bits);

// As ParseUint, after an optional "+" or "-".
std::expected<int64_t, NumError> ParseInt(std::string_view s, int base, int bits);

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::expected<bool, NumError> ParseBool(std::string_view s);

// A decimal or exponent number (also hexadecimal floats, "inf", "infinity" and "nan"),
// with an optional sign and digit-separating underscores.
std::expected<double, NumError> ParseFloat(std::string_view s);

// The shortest text that reads back as the same double; plain digits unless the decimal
// exponent is below -4 or at least 21, then "d.ddde+XX".
std::string FormatFloat(double v);

// The text in double quotes with backslash escapes for quotes, backslashes, control
// characters, invalid UTF-8 bytes and non-printable characters.
std::string Quote(std::string_view s);

}  // namespace qv::strconv
