// Value holders of configuration options: each reads its option's text and prints the
// option's current value. The basic kinds bind to a plain variable; the list, choice and
// tag-delimiter kinds are holders in their own right.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/strconv.h"

namespace qv::config {

// One option's value. Set leaves the value unchanged when it fails; its error is the
// reason alone ("parse error", "value not allowed"), the caller adds option and text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option may stand alone on the command line, meaning true.
  virtual bool IsBoolFlag() const { return false; }
  // The words a value must be one of, when it is a choice (shell completion offers them).
  virtual std::vector<std::string> Choices() const { return {}; }
};

template <typename T>
concept IntegerKind = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// int, int64, uint, uint64: base prefixes and underscores on input, decimal on output.
template <IntegerKind T>
class IntegerValue : public Value {
 public:
  explicit IntegerValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override {
    constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    if constexpr (std::is_signed_v<T>) {
      auto v = strconv::ParseInt(text, 0, bits);
      if (!v) return Err(std::string(strconv::NumErrorText(v.error())));
      *p_ = static_cast<T>(*v);
    } else {
      auto v = strconv::ParseUint(text, 0, bits);
      if (!v) return Err(std::string(strconv::NumErrorText(v.error())));
      *p_ = static_cast<T>(*v);
    }
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return strconv::FormatFloat(*p_); }

 private:
  double* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatDuration(*p_); }

 private:
  std::chrono::nanoseconds* p_;
};

// Types that bind to one of the basic kinds above.
template <typename T>
concept BasicKind = IntegerKind<T> || std::same_as<T, bool> || std::same_as<T, double> ||
    std::same_as<T, std::string> || std::same_as<T, std::chrono::nanoseconds>;

template <BasicKind T>
std::unique_ptr<Value> BindValue(T* holder) {
  if constexpr (std::same_as<T, bool>) {
    return std::make_unique<BoolValue>(holder);
  } else if constexpr (std::same_as<T, double>) {
    return std::make_unique<FloatValue>(holder);
  } else if constexpr (std::same_as<T, std::string>) {
    return std::make_unique<StringValue>(holder);
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    return std::make_unique<DurationValue>(holder);
  } else {
    return std::make_unique<IntegerValue<T>>(holder);
  }
}

// A comma-separated list: empty items are dropped and a new text replaces the whole list;
// a text without any item is refused with "empty list".
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : Items(items) {}

  Status Set(std::string_view text) override;
  std::string String() const override;

  std::vector<std::string> Items;
};

// One word of a fixed table, each word standing for an integer; any other word is
// refused with "value not allowed".
class StringChoose : public Value {
 public:
  using Words = std::vector<std::pair<std::string, int>>;
  // A default outside the table is a programming error and ends the process.
  StringChoose(std::string defaultWord, Words words);

  Status Set(std::string_view text) override;
  std::string String() const override { return word_; }

  const std::string& Word() const { return word_; }
  int Int() const;
  std::vector<std::string> Choices() const override;

 private:
  std::string word_;
  Words words_;
};

// Delimiters of query-comment tags: the first character separates a tag's name from its
// value, the second separates tags. One character gets a blank appended; 0, 2 and 4
// characters are kept; other lengths are refused with "invalid number of delimiters".
class TagDelimiters : public Value {
 public:
  explicit TagDelimiters(std::string text = "= ") : Text(std::move(text)) {}

  Status Set(std::string_view text) override;
  std::string String() const override { return Text; }

  std::string Text;
};

}  // namespace qv::config
