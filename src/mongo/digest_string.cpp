/*
 * Normalizes names in one left-to-right pass that appends straight to the caller's buffer. The
 * pass remembers whether a value may start at the current byte, which decides if a hexadecimal run
 * collapses or stays a word. A prefix list, filtered before it is stored, can end a name early.
 * The pass does not trim; callers do that first.
 */
#include "mongo/digest_string.h"

#include <fmt/ranges.h>

#include <array>

#include "core/log.h"

namespace qv::mongo {

namespace {

// Written once at start-up by SetCollapsiblePrefixes, read-only afterwards.
std::vector<std::string> gPrefixes;

bool isSeparator(unsigned char c) {
  return c == '_' || c == '-' || c == ':' || c == '$' || c == '.';
}
bool isLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool endsWithPrefix(std::string_view written) {
  for (const auto& p : gPrefixes) {
    if (written.ends_with(p)) return true;
  }
  return false;
}

// Length of the UTF-8 encoded Unicode white space at the start (or, with `back`, the
// end) of s, or 0.
std::size_t unicodeSpace(std::string_view s, bool back) {
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so one byte at either end rules
  // out plain ASCII.
  if (s.empty() || static_cast<unsigned char>(back ? s.back() : s.front()) < 0x80) return 0;
  static constexpr std::array<std::string_view, 19> kSpaces = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : kSpaces) {
    if (back ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

void AppendDigestString(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  bool afterSeparator = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isSeparator(c)) {
      const bool firstByte = out.size() == start;
      out.push_back(static_cast<char>(c));
      // A leading underscore does not open a value: "_abc" stays as it is, while "x_abc" gives
      // "x_?".
      afterSeparator = !(c == '_' && firstByte);
      // Compares only what this call wrote, already lowered, and only if more follows: with prefix
      // "tmp_", "tmp_xyz" gives "tmp_?" but "tmp_" stays.
      if (i + 1 < s.size() && endsWithPrefix(std::string_view(out).substr(start))) {
        out.push_back('?');
        return;
      }
      ++i;
      continue;
    }
    if (afterSeparator) {
      // A hexadecimal run right after a separator is a value (an id, a date part)
      // unless a letter follows it, which makes it part of a word.
      std::size_t j = i;
      while (j < s.size() && isHexDigit(static_cast<unsigned char>(s[j]))) ++j;
      // In "by_date" the run "da" is followed by "t", so the word is kept.
      if (j > i && (j == s.size() || !isLetter(static_cast<unsigned char>(s[j])))) {
        out.push_back('?');
        afterSeparator = j < s.size() && isSeparator(static_cast<unsigned char>(s[j]));
        i = j;
        continue;
      }
    }
    if (isLetter(c)) {
      out.push_back(static_cast<char>(c | 0x20));
      afterSeparator = false;
      ++i;
      continue;
    }
    // Any other byte ends the digest: "user12_x" gives "user?". The size test keeps a "?" from
    // before this call from counting as this name's own.
    if (out.size() == start || out.back() != '?') out.push_back('?');
    return;
  }
}

std::string DigestString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  AppendDigestString(out, s);
  return out;
}

std::vector<std::string> SetCollapsiblePrefixes(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  bool invalid = false;
  for (const auto& w : words) {
    // An empty word would match every digest and cut each name after its first separator.
    if (w.empty()) continue;
    if (isSeparator(static_cast<unsigned char>(w.back()))) {
      kept.push_back(w);
    } else {
      invalid = true;
    }
  }
  if (invalid) log::Warnf("invalid collapsible prefix in [{}]", fmt::join(words, " "));
  gPrefixes = kept;
  return kept;
}

std::string_view TrimSpace(std::string_view s) {
  // Loops because ASCII and Unicode spaces can alternate; an empty view ends it.
  for (;;) {
    if (!s.empty() && asciiSpace(s.front())) {
      s.remove_prefix(1);
    } else if (std::size_t n = unicodeSpace(s, false)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && asciiSpace(s.back())) {
      s.remove_suffix(1);
    } else if (std::size_t n = unicodeSpace(s, true)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace qv::mongo
