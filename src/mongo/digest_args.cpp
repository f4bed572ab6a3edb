#include "mongo/digest_args.h"

#include <fmt/format.h>

#include "core/split.h"
#include "mongo/digest_string.h"

namespace qv::mongo {

namespace {

// The bytes of a string or binary payload, or nullptr for any other kind.
const std::string* payloadBytes(const bson::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s;
  if (const auto* b = std::get_if<bson::Bytes>(&v)) return &b->Data;
  if (const auto* b = std::get_if<bson::Binary>(&v)) return &b->Data;
  return nullptr;
}

// RFC 5802 client-first message: "n,,n=<user>,r=<nonce>". "xxx" marks a payload that
// was censored before it reached us.
Result<std::string> scramUser(std::string_view payload, std::string_view variant) {
  if (payload == "xxx") return std::string("censored");
  const auto parts = Split(payload, ',');
  if (parts.size() == 4 && parts[0] == "n" && parts[1].empty() && parts[2].starts_with("n=") &&
      parts[3].starts_with("r=")) {
    return std::string(TrimSpace(parts[2].substr(2)));
  }
  return Err(fmt::format("SCRAM-SHA-{} with {} parts", variant, parts.size()));
}

// RFC 4616: [authzid] NUL authcid NUL passwd. The last part is the password and is
// never looked at.
Result<std::string> plainUser(std::string_view payload) {
  const auto parts = Split(payload, '\0');
  if (parts.size() == 2 && !parts[0].empty()) return std::string(parts[0]);
  if (parts.size() == 3 && !parts[0].empty() && parts[0] == parts[1]) return std::string(parts[0]);
  return Err(fmt::format("PLAIN with {} parts", parts.size()));
}

}  // namespace

const bson::DocElem* findLast(const ElemList& doc, std::string_view name) {
  for (auto it = doc.rbegin(); it != doc.rend(); ++it) {
    if ((*it)->Name == name) return *it;
  }
  return nullptr;
}

Result<std::string> killCursorsArgs(const ElemList& doc) {
  const auto* e = findLast(doc, "cursors");
  if (e == nullptr) return Err("no cursors");
  const auto* list = std::get_if<bson::Array>(&e->Value);
  if (list == nullptr) return Err(fmt::format("cursors type {}", bson::TypeName(e->Value)));
  std::string out;
  for (const auto& item : *list) {
    if (std::holds_alternative<bson::Omitted>(item)) break;  // the ids a bounded decode kept
    const auto* id = std::get_if<std::int64_t>(&item);
    if (id == nullptr) return Err(fmt::format("cursor type {}", bson::TypeName(item)));
    if (*id < 0) continue;
    if (!out.empty()) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", *id);
  }
  return out;
}

Result<std::string> authenticateArgs(const ElemList& doc) {
  const auto* e = findLast(doc, "user");
  if (e == nullptr) return Err("no user");
  const auto* user = std::get_if<std::string>(&e->Value);
  if (user == nullptr) return Err(fmt::format("user type {}", bson::TypeName(e->Value)));
  return std::string(TrimSpace(*user));
}

Result<std::string> saslStartArgs(const ElemList& doc) {
  const auto* m = findLast(doc, "mechanism");
  if (m == nullptr) return Err("no mechanism");
  const auto* mechanism = std::get_if<std::string>(&m->Value);
  if (mechanism == nullptr) {
    return Err(fmt::format("unsupported mechanism type {}", bson::TypeName(m->Value)));
  }
  const auto* p = findLast(doc, "payload");
  if (p == nullptr) return Err(*mechanism + " with no payload");
  const std::string* payload = payloadBytes(p->Value);
  if (payload == nullptr) {
    return Err(fmt::format("{} with payload type {}", *mechanism, bson::TypeName(p->Value)));
  }
  if (*mechanism == "SCRAM-SHA-1") return scramUser(*payload, "1");
  if (*mechanism == "SCRAM-SHA-256") return scramUser(*payload, "256");
  if (*mechanism == "PLAIN") return plainUser(*payload);
  return Err("unsupported mechanism " + *mechanism);
}

std::string speculativeLoginUser(const bson::D& hello) {
  const bson::D* doc = &hello;
  if (!hello.empty() && hello.front().Name == "$query") {
    if (const auto* inner = std::get_if<bson::D>(&hello.front().Value)) doc = inner;
  }
  const bson::D* login = nullptr;
  for (const auto& e : *doc) {
    if (e.Name == "speculativeAuthenticate") login = std::get_if<bson::D>(&e.Value);
  }
  if (login == nullptr || login->empty()) return {};
  ElemList list;
  list.reserve(login->size());
  for (const auto& e : *login) list.push_back(&e);
  const std::string& command = login->front().Name;
  Result<std::string> user = command == "saslStart"      ? saslStartArgs(list)
                             : command == "authenticate" ? authenticateArgs(list)
                                                         : Err("no login command");
  return user ? *user : std::string();
}

std::string getMoreCollection(ElemList& doc) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if ((*it)->Name != "collection") continue;
    const auto* s = std::get_if<std::string>(&(*it)->Value);
    if (s == nullptr) continue;
    std::string coll(TrimSpace(*s));
    doc.erase(it);
    return coll;
  }
  return {};
}

}  // namespace qv::mongo
