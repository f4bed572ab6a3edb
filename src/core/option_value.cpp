/*
 * Reads option text into bound variables or the holders' own state, and prints lists and choices
 * back. Each Set parses or checks first and assigns last, so a refused text leaves the old value
 * standing. A choice stores only its word; the integer is looked up in the word table on demand.
 */
#include "core/option_value.h"

#include <algorithm>

#include "core/log.h"
#include "core/split.h"

namespace qv::config {

Status BoolValue::Set(std::string_view text) {
  auto v = strconv::ParseBool(text);
  if (!v) return Err(std::string(strconv::NumErrorText(v.error())));
  *p_ = *v;
  return {};
}

Status FloatValue::Set(std::string_view text) {
  auto v = strconv::ParseFloat(text);
  if (!v) return Err(std::string(strconv::NumErrorText(v.error())));
  *p_ = *v;
  return {};
}

Status DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v) return Err("parse error");
  *p_ = *v;
  return {};
}

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  // Empty items go before the emptiness check: "a,,b" gives a and b, while "," is refused.
  for (std::string_view item : Split(text, ','))
    if (!item.empty()) items.emplace_back(item);
  if (items.empty()) return Err("empty list");
  Items = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < Items.size(); i++) {
    // Items that came through Set hold no comma, so their printed text parses back to the same
    // list.
    if (i > 0) out.push_back(',');
    out += Items[i];
  }
  return out;
}

StringChoose::StringChoose(std::string defaultWord, Words words)
    : word_(std::move(defaultWord)), words_(std::move(words)) {
  // Set stores only words of the table, so with the default checked here Int finds a match.
  if (std::none_of(words_.begin(), words_.end(), [&](const auto& w) { return w.first == word_; }))
    log::Fatal("Invalid StringChoose map default option [" + word_ + "]");
}

Status StringChoose::Set(std::string_view text) {
  for (const auto& w : words_) {
    if (w.first == text) {
      word_ = w.first;
      return {};
    }
  }
  return Err("value not allowed");
}

std::vector<std::string> StringChoose::Choices() const {
  std::vector<std::string> out;
  for (const auto& [word, n] : words_) out.push_back(word);
  return out;
}

int StringChoose::Int() const {
  for (const auto& w : words_)
    if (w.first == word_) return w.second;
  return 0;
}

Status TagDelimiters::Set(std::string_view text) {
  switch (text.size()) {
    case 1:
      // ":" is stored as ": ", and String then prints both characters.
      Text = std::string(text) + " ";
      return {};
    case 0:
    case 2:
    case 4:
      Text = std::string(text);
      return {};
    default:
      return Err("invalid number of delimiters");
  }
}

}  // namespace qv::config
