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
