#include "mongo/sample_text.h"

#include <algorithm>
#include <array>
#include <span>

#include "bson/json.h"
#include "bson/reader.h"
#include "core/log.h"
#include "mongo/digest_method_table.h"
#include "mongo/digest_string.h"
#include "mongo/wire_validators.h"

namespace qv::mongo {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

// Elements that carry a password or the material of an authentication exchange; the
// sample text goes to other programs and must not show them.
struct SecretArg {
  std::string_view Command;  // lower case
  std::string_view Arg;
};
constexpr std::array<SecretArg, 6> kSecretArgs = {{
    {"saslstart", "payload"},     // PLAIN carries the password itself
    {"saslcontinue", "payload"},  // later steps of the same exchange
    // The first step of a login sent inside the handshake (a saslStart with its payload).
    {"hello", "speculativeAuthenticate"},
    {"ismaster", "speculativeAuthenticate"},
    {"createuser", "pwd"},
    {"updateuser", "pwd"},
}};

bool isSecret(std::string_view command, std::string_view arg) {
  return std::any_of(kSecretArgs.begin(), kSecretArgs.end(),
                     [&](const SecretArg& s) { return s.Command == command && s.Arg == arg; });
}

void appendInt32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool isWrapper(const bson::RawDocElem& e) {
  return e.Value.Kind == 0x03 && (e.Name == "$query" || e.Name == "query");
}

// What appendCensored did with a document.
struct Censored {
  bool readable = false;  // false: not a document (nothing was appended)
  bool changed = false;   // a credential was replaced (the rebuilt document was appended)
  std::size_t size = 0;   // the size of the document read
};

// Appends the document at the start of `doc` with the credentials of its command replaced
// by the string "xxx"; a legacy request's command wrapped in "$query" is looked for inside
// the wrapper. Appends nothing when there is nothing to replace.
Censored appendCensored(std::string& out, std::string_view doc, int depth) {
  bson::RawD elems;
  auto size = bson::Unmarshal(
      std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()), elems);
  if (!size) return {};
  if (elems.empty()) return {true, false, *size};
  const std::string command = lower(elems.front().Name);
  const bool wrapped = depth == 0 && isWrapper(elems.front());
  const bool secret = std::any_of(elems.begin(), elems.end(), [&](const bson::RawDocElem& e) {
    return isSecret(command, e.Name);
  });
  if (!secret && !wrapped) return {true, false, *size};
  std::string rebuilt;
  rebuilt.reserve(*size);
  appendInt32(rebuilt, 0);
  bool changed = false;
  for (const auto& e : elems) {
    const bool hide = isSecret(command, e.Name);
    rebuilt.push_back(static_cast<char>(hide ? 0x02 : e.Value.Kind));  // 0x02: a string
    rebuilt.append(e.Name);
    rebuilt.push_back('\0');
    if (hide) {
      appendInt32(rebuilt, 4);
      rebuilt.append("xxx", 4);
      changed = true;
    } else if (wrapped && &e == &elems.front() &&
               appendCensored(rebuilt, e.Value.Data, 1).changed) {
      changed = true;
    } else {
      rebuilt.append(e.Value.Data);
    }
  }
  if (!changed) return {true, false, *size};
  rebuilt.push_back('\0');
  const auto length = static_cast<std::uint32_t>(rebuilt.size());
  for (int i = 0; i < 4; ++i) rebuilt[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  out += rebuilt;
  return {true, true, *size};
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string_view BsonStringer::RawDocuments() const {
  if (OpMsgBody.empty()) return BsonBin;
  return std::string_view(OpMsgBody).substr(std::min(OpMsgDocs, OpMsgBody.size()));
}

std::string BsonStringer::CensoredRawDocuments() const {
  const std::string_view raw = RawDocuments();
  std::string out;
  const Censored c = appendCensored(out, raw, 0);
  // Bytes that cannot be read cannot be checked either: they are not passed on.
  if (!c.readable) return {};
  if (!c.changed) return std::string(raw);
  out.append(raw.substr(std::min(c.size, raw.size())));
  return out;
}

void BsonStringer::Clear() {
  BsonD.clear();
  BsonBin.clear();
  Collection.clear();
  Wrapped.clear();
  Find = false;
  OpMsgBody.clear();
  OpMsgDocs = 0;
}

std::size_t BsonStringer::TextCapacity() const {
  return BsonBin.capacity() + Collection.capacity() + Wrapped.capacity() + OpMsgBody.capacity();
}

std::string BsonStringer::String() const {
  bson::D decoded;
  const bson::D* doc = &BsonD;
  if (BsonD.empty() && !OpMsgBody.empty()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(OpMsgBody.data());
    auto msg = getOpMsgDoc(std::span(bytes, OpMsgBody.size()));
    if (!msg) return {};
    decoded = std::move(msg->elems);
    doc = &decoded;
  } else if (BsonD.empty() && !BsonBin.empty()) {
    if (auto r = bson::Unmarshal(BsonBin, decoded); !r) {
      log::Debugf("Unmarshal failed: {}", r.error());
      return {};
    }
    doc = &decoded;
  }
  if (doc->empty()) return {};

  const bson::DocElem& first = doc->front();
  const auto* firstString = std::get_if<std::string>(&first.Value);
  std::string out;
  std::string argText;
  if (!Collection.empty()) {
    out = Collection + ".";
  } else if (firstString != nullptr && !TrimSpace(*firstString).empty()) {
    if (first.Name == "find") {
      out = *firstString + ".";
    } else if (doc->size() == 1) {
      appendQuoted(argText, *firstString);
    }
  }
  std::string_view firstName = first.Name;
  if (firstString == nullptr && !Wrapped.empty() && !Find &&
      (first.Name == "$query" || first.Name == "query")) {
    firstName = Wrapped;
  }

  for (const auto& e : *doc) {
    // Values were left out and one of them could not have been shown: as for the whole.
    if (const auto* o = std::get_if<bson::Omitted>(&e.Value); o && o->Unrenderable) {
      log::Warnf("MarshalJSON failed: {}", bson::kErrOmittedUnrenderable);
      return {};
    }
  }

  ElemList rest;
  rest.reserve(doc->size());
  for (const auto& e : *doc) rest.push_back(&e);
  const std::string command = lower(firstName);
  if (Find) {
    out += "find(";
  } else {
    out += firstName;
    out.push_back('(');
    rest.erase(rest.begin());
    if (const auto* desc = LookupMethod(command); desc != nullptr && desc->Coll != nullptr) {
      desc->Coll(rest);
    }
  }
  out += argText;

  bool firstElem = true;
  for (const bson::DocElem* e : rest) {
    if (!firstElem) out.push_back(',');
    firstElem = false;
    if (isSecret(command, e->Name)) {
      out += "{";
      bson::AppendJSONString(out, e->Name);
      out += R"(:"xxx"})";
      continue;
    }
    if (auto st = bson::AppendJSON(out, *e); !st) {
      // Where the decode left values out the text stops: what was written is the start
      // of the text of the whole request, longer than any sample keeps.
      if (st.error() == bson::kErrOmitted) return out;
      log::Warnf("MarshalJSON failed: {}", st.error());
      return {};
    }
  }
  out.push_back(')');
  return out;
}

}  // namespace qv::mongo
