/*
 * Turns BSON values into JSON text, with wrapper objects such as $oid and $date for types JSON
 * lacks. AppendJSON puts a Writer over the caller's string, and the Writer visits the value,
 * calling itself for nested ones and appending as it goes. A value that cannot be written stops
 * the walk with an error, and the text so far stays in that string. MarshalJSON takes the same
 * path with its own string, which it drops on error.
 */
#include "bson/json.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/utf8.h"

namespace qv::bson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when the byte
// does not start one (ASCII is handled by the caller).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const std::size_t n = utf8::DecodeRune(s.substr(i)).second;
  return n >= 2 ? n : 0;
}

// Writes plain digits for decimal exponents from -4 to 5 and exponent form otherwise: 123456 stays
// "123456", while 1000000 becomes "1e+06" and 0.00001 becomes "1e-05". `d` must be finite, since
// the text of an infinity or NaN has no 'e' to find.
void appendDouble(std::string& out, double d) {
  char buf[64];
  // The shortest digits that read back to the same value, in exponent form first to
  // learn the decimal exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  // Overwrites the text `sci` points to, so `sci` must not be read after this.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(fend - buf));
}

// Days since 1970-01-01 to a proleptic Gregorian civil date. The calendar repeats every
// 400 years (146097 days), so whole 400-year eras are taken out first: what is left lies
// well inside the range of std::chrono's calendar types, whatever the stored date.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  constexpr std::int64_t kEraDays = 146097;
  // Division truncates toward zero, so negative days are shifted first to round down. Day -1 gives
  // era -1 and remainder 146096, which is 2369-12-31; taking off 400 years yields 1969-12-31.
  const std::int64_t era = (z >= 0 ? z : z - (kEraDays - 1)) / kEraDays;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{z - era * kEraDays}}};
  y = static_cast<int>(ymd.year()) + era * 400;
  m = static_cast<unsigned>(ymd.month());
  d = static_cast<unsigned>(ymd.day());
}

void appendDate(std::string& out, std::int64_t millis) {
  // Both splits round down so that dates before 1970 come out right: -1 ms becomes second -1 with
  // 999 ms, then day -1 with second 86399, printed as 1969-12-31T23:59:59.999Z.
  std::int64_t secs = millis / 1000;
  std::int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // The sign is written apart because the width of 4 would otherwise count it: year -5 prints as
  // -0005.
  if (year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04d}", -year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", month, day,
                 sod / 3600, sod / 60 % 60, sod % 60);
  if (ms != 0) {
    char frac[4] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), 0};
    // Drops trailing zeros, so 120 ms prints as .12 and 5 ms as .005. The loop ends because a
    // nonzero ms has a nonzero digit.
    std::size_t n = 3;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  out.push_back('Z');
}

void appendBase64(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte; its return value leaves the
  // NUL out, so the second resize cuts it off. Four input bytes take 9 and keep 8.
  out.resize(start + 4 * ((data.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(start + static_cast<std::size_t>(n));
}

void appendBinary(std::string& out, std::string_view data, std::uint8_t subtype) {
  out += R"({"$binary":")";
  appendBase64(out, data);
  fmt::format_to(std::back_inserter(out), R"(","$type":"0x{:x}"}})", subtype);
}

void appendObjectId(std::string& out, const ObjectId& id) {
  out += R"({"$oid":")";
  for (std::uint8_t b : id.Bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out += R"("})";
}

// Refers to the output string without owning it, so that string must outlive the Writer.
// std::visit picks the write overload by the alternative's type; a new alternative needs its own,
// or it may convert implicitly to bool or a number and be written as that.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Status value(const Value& v) {
    return std::visit([this](const auto& x) { return write(x); }, v.variant());
  }

  Status elem(const DocElem& e) {
    // Tested before the brace and name go out, so the text stops in front of an omitted element
    // rather than inside it.
    if (const auto* o = std::get_if<Omitted>(&e.Value)) return write(*o);
    out_.push_back('{');
    AppendJSONString(out_, e.Name);
    out_.push_back(':');
    if (auto st = value(e.Value); !st) return st;
    out_.push_back('}');
    return {};
  }

  // A D becomes an array of one-key objects, so order and repeated names survive: a=1 and b=2 give
  // [{"a":1},{"b":2}], where an M gives {"a":1,"b":2}.
  Status write(const D& doc) {
    return list(doc, [this](const DocElem& e) { return elem(e); });
  }

 private:
  // Fixed tokens go through text, because a string literal passed to write would convert to bool.
  Status write(const Null&) { return text("null"); }
  Status write(const Undefined&) { return text(R"({"$undefined":true})"); }
  Status write(bool b) { return text(b ? "true" : "false"); }
  Status write(const std::string& s) {
    AppendJSONString(out_, s);
    return {};
  }
  Status write(const Symbol& s) { return write(s.Text); }
  Status write(std::int32_t n) {
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return {};
  }
  Status write(std::int64_t n) {
    // Numbers above 2^53 lose precision in JavaScript readers, so they are quoted.
    if (n < 9007199254740993LL) {
      fmt::format_to(std::back_inserter(out_), R"({{"$numberLong":{}}})", n);
    } else {
      fmt::format_to(std::back_inserter(out_), R"({{"$numberLong":"{}"}})", n);
    }
    return {};
  }
  Status write(double d) {
    if (std::isnan(d)) return Err("json: unsupported value: NaN");
    if (std::isinf(d))
      return Err(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    appendDouble(out_, d);
    return {};
  }
  Status write(const DateTime& t) {
    out_ += R"({"$date":")";
    appendDate(out_, t.Millis);
    out_ += R"("})";
    return {};
  }
  Status write(const MongoTimestamp& ts) {
    // The upper 32 bits go to t and the lower 32 to i: 21474836487 is 5 * 2^32 + 7 and prints t 5,
    // i 7.
    fmt::format_to(std::back_inserter(out_), R"({{"$timestamp":{{"t":{},"i":{}}}}})",
                   ts.Value >> 32, ts.Value & 0xFFFFFFFFu);
    return {};
  }
  Status write(const Bytes& b) {
    appendBinary(out_, b.Data, 0);
    return {};
  }
  Status write(const Binary& b) {
    appendBinary(out_, b.Data, b.Kind);
    return {};
  }
  Status write(const ObjectId& id) {
    appendObjectId(out_, id);
    return {};
  }
  Status write(const RegEx& re) {
    out_ += R"({"$regex":)";
    AppendJSONString(out_, re.Pattern);
    out_ += R"(,"$options":)";
    AppendJSONString(out_, re.Options);
    out_.push_back('}');
    return {};
  }
  Status write(const DBPointer& p) {
    out_ += R"({"Namespace":)";
    AppendJSONString(out_, p.Namespace);
    out_ += R"(,"Id":)";
    appendObjectId(out_, p.Id);
    out_.push_back('}');
    return {};
  }
  Status write(const JavaScript& js) {
    out_ += R"({"Code":)";
    AppendJSONString(out_, js.Code);
    out_ += R"(,"Scope":)";
    // A scope cut by a bounded decode ends the text where it starts.
    if (js.ScopeOmitted != 0) return write(Omitted{js.ScopeOmitted, js.ScopeUnrenderable});
    if (js.Scope) {
      if (auto st = write(*js.Scope); !st) return st;
    } else {
      out_ += "null";
    }
    out_.push_back('}');
    return {};
  }
  Status write(const Decimal128&) { return text("{}"); }
  Status write(const Omitted& o) {
    return Err(std::string(o.Unrenderable ? kErrOmittedUnrenderable : kErrOmitted));
  }
  Status write(OrderKey k) {
    return text(k == OrderKey::Min ? R"({"$minKey":1})" : R"({"$maxKey":1})");
  }
  Status write(const Array& a) {
    return list(a, [this](const Value& v) { return value(v); });
  }
  Status write(const M& m) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [name, v] : m) {
      if (!first) out_.push_back(',');
      first = false;
      AppendJSONString(out_, name);
      out_.push_back(':');
      if (auto st = value(v); !st) return st;
    }
    out_.push_back('}');
    return {};
  }

  // "[" items "]" with "," between them.
  template <typename Seq, typename WriteOne>
  Status list(const Seq& items, WriteOne&& writeOne) {
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      if (auto st = writeOne(item); !st) return st;
    }
    out_.push_back(']');
    return {};
  }

  Status text(std::string_view s) {
    out_ += s;
    return {};
  }

  std::string& out_;
};

template <typename T>
Result<std::string> marshal(const T& v) {
  std::string out;
  out.reserve(256);
  if (auto st = AppendJSON(out, v); !st) return Err(std::move(st.error()));
  // The only raw line break in the result, since AppendJSONString escapes those inside strings.
  out.push_back('\n');
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escaping in one go.
    std::size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    // The n == 3 test below also makes s[i + 1] and s[i + 2] valid to read. The two separators end
    // in a8 and a9, and the 0xFE mask matches both.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript source.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

// Text goes after what `out` already holds; a caller that wants nothing kept on failure has to cut
// it back to its old size.
Status AppendJSON(std::string& out, const Value& v) {
  return Writer(out).value(v);
}

Status AppendJSON(std::string& out, const D& doc) {
  return Writer(out).write(doc);
}

// Gives a one-key object without the array brackets of the D overload.
Status AppendJSON(std::string& out, const DocElem& elem) {
  return Writer(out).elem(elem);
}

Result<std::string> MarshalJSON(const Value& v) {
  return marshal(v);
}

Result<std::string> MarshalJSON(const D& doc) {
  return marshal(doc);
}

}  // namespace qv::bson
