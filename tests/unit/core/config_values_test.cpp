// Texts accepted and printed by option values: integers, booleans, floats, durations,
// quoted strings, lists, choices and tag delimiters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/duration.h"
#include "core/option_value.h"
#include "core/strconv.h"

namespace qv {
namespace {

using strconv::NumError;

// When err is set, want is ignored and the 0 in those rows only fills the field; when err is
// empty, the parsed number must equal want.
struct IntCase {
  const char* in;
  int64_t want;
  std::optional<NumError> err;
};

// Base 0 lets the text choose its own base. "010" has a leading 0 and reads as octal, giving 8,
// and "08" is refused because 8 is no octal digit. A single underscore may stand between digits or
// right after the prefix, as in "0x_1f" and "0_7", but not first, last or doubled. Range cases sit
// one step beyond each int64 limit.
TEST(ConfigValues, ParseIntBasesUnderscoresAndRange) {
  const IntCase cases[] = {
      {"16", 16, {}},
      {"0x10", 16, {}},
      {"0X1f", 31, {}},
      {"010", 8, {}},
      {"0o17", 15, {}},
      {"0b101", 5, {}},
      {"0", 0, {}},
      {"-0x10", -16, {}},
      {"+5", 5, {}},
      {"1_000", 1000, {}},
      {"0x_1f", 31, {}},
      {"0_7", 7, {}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), {}},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), {}},
      {"", 0, NumError::Syntax},
      {"-", 0, NumError::Syntax},
      {"abc", 0, NumError::Syntax},
      {"08", 0, NumError::Syntax},
      {"0x", 0, NumError::Syntax},
      {"0b2", 0, NumError::Syntax},
      {"1__0", 0, NumError::Syntax},
      {"_1", 0, NumError::Syntax},
      {"1_", 0, NumError::Syntax},
      {"1.5", 0, NumError::Syntax},
      {" 1", 0, NumError::Syntax},
      {"--1", 0, NumError::Syntax},
      {"9223372036854775808", 0, NumError::Range},
      {"-9223372036854775809", 0, NumError::Range},
      {"99999999999999999999", 0, NumError::Range},
  };
  for (const auto& c : cases) {
    auto got = strconv::ParseInt(c.in, 0, 64);
    // The ASSERT comes before error() or the value is read, so a wrong outcome stops the test
    // instead of reading the side that isn't there.
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), *c.err) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// The unsigned parser takes no sign at all, so "+5" is a syntax error here although ParseInt reads
// it as 5. The last argument is the width in bits: with 8, "255" fits and "256" is a range error.
TEST(ConfigValues, ParseUintRefusesSignsAndChecksWidth) {
  EXPECT_EQ(strconv::ParseUint("18446744073709551615", 0, 64).value(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(strconv::ParseUint("18446744073709551616", 0, 64).error(), NumError::Range);
  EXPECT_EQ(strconv::ParseUint("+5", 0, 64).error(), NumError::Syntax);
  EXPECT_EQ(strconv::ParseUint("-1", 0, 64).error(), NumError::Syntax);
  EXPECT_EQ(strconv::ParseUint("255", 10, 8).value(), 255u);
  EXPECT_EQ(strconv::ParseUint("256", 10, 8).error(), NumError::Range);
  // Underscores only with the prefix-deciding base.
  EXPECT_EQ(strconv::ParseUint("1_0", 10, 64).error(), NumError::Syntax);
  // With an explicit base of 16 the digits need no 0x prefix: 15 * 16 + 15 = 255.
  EXPECT_EQ(strconv::ParseUint("ff", 16, 64).value(), 255u);
}

// A holder writes through the pointer it was given, so the variable must outlive it. A refused
// text must leave that variable as it was, which is why narrow is checked after each error.
TEST(ConfigValues, IntegerHoldersKeepTheirWidthAndValueOnError) {
  int32_t narrow = 7;
  config::IntegerValue<int32_t> v32(&narrow);
  // 2147483648 is one above the int32 maximum but would fit in 64 bits, so this error shows that
  // the limit follows the holder's type.
  EXPECT_EQ(v32.Set("2147483648").error(), "value out of range");
  EXPECT_EQ(narrow, 7);
  EXPECT_EQ(v32.Set("x").error(), "parse error");
  EXPECT_EQ(narrow, 7);
  ASSERT_TRUE(v32.Set("-2147483648"));
  EXPECT_EQ(v32.String(), "-2147483648");

  uint64_t wide = 0;
  config::IntegerValue<uint64_t> vu(&wide);
  // Sixteen f digits set all 64 bits. The prefix and underscores show that Set lets the text
  // choose its base, as ParseInt does with base 0.
  ASSERT_TRUE(vu.Set("0xffff_ffff_ffff_ffff"));
  EXPECT_EQ(vu.String(), "18446744073709551615");
}

TEST(ConfigValues, ParseBoolWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(strconv::ParseBool(w).value(), true) << w;
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(strconv::ParseBool(w).value(), false) << w;
  // Only all lower case, all upper case or a leading capital is accepted for the full words, so
  // "tRUE" fails, and surrounding spaces are not trimmed.
  for (const char* w : {"", "yes", "tRUE", "2", " true"})
    EXPECT_FALSE(strconv::ParseBool(w).has_value()) << w;
}

TEST(ConfigValues, ParseFloatForms) {
  const std::pair<const char*, double> ok[] = {
      {"1.5", 1.5}, {"1e3", 1000},       {"+2", 2},        {"-0.5", -0.5}, {".5", 0.5},
      {"5.", 5},    {"1_000.5", 1000.5}, {"0x1p-2", 0.25}, {"1E-2", 0.01},
  };
  for (auto [in, want] : ok) {
    auto got = strconv::ParseFloat(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_DOUBLE_EQ(*got, want) << in;
  }
  EXPECT_TRUE(std::isinf(strconv::ParseFloat("-Inf").value()));
  EXPECT_TRUE(std::isinf(strconv::ParseFloat("infinity").value()));
  EXPECT_TRUE(std::isnan(strconv::ParseFloat("NaN").value()));
  // "0x1" is refused because a hexadecimal float needs a p exponent; with one, "0x1p-2" above is 1
  // * 2^-2 = 0.25.
  for (const char* bad : {"", "abc", "1e", "--1", "+-1", "1..2", "0x1", ".", "1__0", "_1", "1 "})
    EXPECT_EQ(strconv::ParseFloat(bad).error(), NumError::Syntax) << bad;
  // The text is well formed but exceeds the largest double, about 1.8e308, so the error is Range
  // and not Syntax.
  EXPECT_EQ(strconv::ParseFloat("1e400").error(), NumError::Range);
}

TEST(ConfigValues, FormatFloatShortestRoundTrip) {
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {10, "10"},
      {360, "360"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e6, "1000000"},
      {8388608, "8388608"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {0, "0"},
  };
  for (auto [v, want] : cases) {
    EXPECT_EQ(strconv::FormatFloat(v), want);
    // The comparison is exact, unlike EXPECT_DOUBLE_EQ above: losing even the last digit of
    // 0.30000000000000004 would fail it.
    EXPECT_EQ(strconv::ParseFloat(strconv::FormatFloat(v)).value(), v) << want;
  }
}

// Printing normalises: "90m" becomes "1h30m0s" and "1500ms" becomes "1.5s". Microseconds may be
// written with "us" or with either of two Unicode characters, U+00B5 and U+03BC, but print with
// U+00B5.
TEST(ConfigValues, DurationParseAndPrint) {
  using std::chrono::nanoseconds;
  const std::pair<const char*, const char*> cases[] = {
      {"5s", "5s"},
      {"1h", "1h0m0s"},
      {"1h30m", "1h30m0s"},
      {"90m", "1h30m0s"},
      {"1.5s", "1.5s"},
      {"300ms", "300ms"},
      {"1500ms", "1.5s"},
      {"1us", "1\xc2\xb5s"},
      {"1\xc2\xb5s", "1\xc2\xb5s"},
      {"1\xce\xbcs", "1\xc2\xb5s"},
      {"3ns", "3ns"},
      {".5s", "500ms"},
      {"0", "0s"},
      {"-0", "0s"},
      {"+5s", "5s"},
      {"-1.5h", "-1h30m0s"},
      {"1h1m1.000000001s", "1h1m1.000000001s"},
      {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
  };
  for (auto [in, want] : cases) {
    auto d = ParseDuration(in);
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error();
    EXPECT_EQ(FormatDuration(*d), want) << in;
  }
  // A number needs a unit, with zero as the exception, and a sign may stand only at the front.
  // Values are 64-bit nanosecond counts, so 2562047h47m16.854775808s is one too many, while its
  // negative above is the lowest valid value.
  for (const char* bad : {"", "5", "1x", ".s", "s", "1h-5m", "5 s", "-", "9223372036854775808ns",
                          "2562047h47m16.854775808s", "99999999999999999999h"})
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  EXPECT_EQ(ParseDuration("5").error(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("1x").error(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(ConfigValues, QuoteEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},  // overlong form of NUL
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strconv::Quote(in), want);
}

TEST(ConfigValues, StringSliceReplacesAndDropsEmptyItems) {
  config::StringSlice s{"uuid"};
  EXPECT_EQ(s.String(), "uuid");
  // The text splits into "a", "", "b" and ""; the empty items are dropped and the default "uuid"
  // is replaced, not extended.
  ASSERT_TRUE(s.Set("a,,b,"));
  EXPECT_EQ(s.Items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  for (const char* empty : {"", ",", ",,"}) {
    // With only empty items nothing would remain, so Set refuses the text and keeps the earlier
    // list.
    EXPECT_EQ(s.Set(empty).error(), "empty list") << empty;
    EXPECT_EQ(s.String(), "a,b");
  }
  EXPECT_EQ(config::StringSlice{}.String(), "");
}

// Each word carries a number, and Word and Int must move together. Matching is case-sensitive, and
// a refused word leaves the earlier choice standing.
TEST(ConfigValues, StringChooseAcceptsOnlyItsWords) {
  config::StringChoose c("aggressive", {{"none", 0}, {"polite", 1}, {"aggressive", 2}});
  EXPECT_EQ(c.String(), "aggressive");
  EXPECT_EQ(c.Int(), 2);
  ASSERT_TRUE(c.Set("polite"));
  EXPECT_EQ(c.Word(), "polite");
  EXPECT_EQ(c.Int(), 1);
  for (const char* bad : {"Polite", "", "everything"}) {
    EXPECT_EQ(c.Set(bad).error(), "value not allowed") << bad;
    EXPECT_EQ(c.Word(), "polite");
  }
}

TEST(ConfigValuesDeathTest, StringChooseDefaultOutsideTableEnds) {
  // The constructor itself ends the process, so it must run in a death test's child. The doubled
  // backslashes make the brackets literal in the pattern.
  EXPECT_EXIT(config::StringChoose("bogus", {{"none", 0}}), testing::ExitedWithCode(1),
              "Invalid StringChoose map default option \\[bogus\\]");
}

TEST(ConfigValues, TagDelimitersLengths) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"", "", true},         {":", ": ", true},    {"=;", "=;", true},
      {"ab;:", "ab;:", true}, {"abc", "= ", false}, {"abcde", "= ", false},
  };
  for (auto [in, want, ok] : cases) {
    // Each case starts from a fresh object, so a refused length must still show the default "= ".
    // A single ":" is accepted and gives ": ", with a space in second place.
    config::TagDelimiters d;
    auto st = d.Set(in);
    EXPECT_EQ(st.has_value(), ok) << in;
    if (!ok) {
      EXPECT_EQ(st.error(), "invalid number of delimiters");
    }
    EXPECT_EQ(d.String(), want) << in;
  }
}

}  // namespace
}  // namespace qv
