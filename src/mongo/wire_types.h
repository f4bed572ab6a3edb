// The records of one decoded MongoDB wire message: the header fields and the argument
// record a validator builds from the opcode's body.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "bson/value.h"
#include "mongo/tags.h"

namespace qv::mongo {

using mongoOpcode = std::int32_t;

inline constexpr mongoOpcode kOpReply = 1;
inline constexpr mongoOpcode kOpMessage = 1000;
inline constexpr mongoOpcode kOpUpdate = 2001;
inline constexpr mongoOpcode kOpInsert = 2002;
inline constexpr mongoOpcode kOpGetByOid = 2003;
inline constexpr mongoOpcode kOpQuery = 2004;
inline constexpr mongoOpcode kOpGetMore = 2005;
inline constexpr mongoOpcode kOpDelete = 2006;
inline constexpr mongoOpcode kOpKillCursors = 2007;
inline constexpr mongoOpcode kOpCommand = 2010;
inline constexpr mongoOpcode kOpCommandReply = 2011;
inline constexpr mongoOpcode kOpCompressed = 2012;
inline constexpr mongoOpcode kOpMsg = 2013;

// OP_QUERY and OP_MSG requests.
struct opQuery {
  std::string database;
  std::string collection;
  std::string method;
  std::string args;
  std::string query;   // the digest text
  std::string fields;  // key-list text of the field selector
  std::string wrapped;
  bool digestTruncated = false;
  // Every element of the sections (OP_MSG only); none when the request's shape was
  // digested just before on its connection, as the digest then came from the cache.
  bson::D bdoc;
  std::string bson;  // raw bytes kept for samples: the document, or an OP_MSG's whole body
  // Where the documents start in `bson`: past the flags and the section kinds of an
  // OP_MSG body, whose elements are gathered again only if its sample text is shown.
  std::size_t bsonDocs = 0;
  std::vector<Tag> tags;
  bool find = false;
};

struct opDbCommand {
  std::string database;
  std::string collection;
  std::string command;
  std::string queryDigest;
  std::string args;
  std::string wrapped;
  bool digestTruncated = false;
  std::string bsonQuery;
  std::vector<Tag> tags;
};

struct opInsert {
  std::string collection;
};

struct opUpdate {
  std::string collection;
  std::string selector;
  std::string update;
};

struct opDelete {
  std::string collection;
  std::string condition;
  bool singleRow = false;
};

struct opGetMore {
  std::string collection;
  std::uint64_t cursorID = 0;
};

struct opKillCursors {
  std::vector<std::uint64_t> cursorID;
};

struct opReply {
  std::string errorCode;
  std::string warnCode;
  // A getlasterror answer that reports a failed write ("err" set, with its "code"): the
  // error of the legacy write it acknowledges.
  std::string writeErrorCode;
  bool done = false;  // "done": true, the end of a login conversation
  // A hello reply that took up the login its request started ("speculativeAuthenticate");
  // `done` then says whether that login already ended (one-step mechanisms).
  bool speculative = false;
  std::uint64_t cursorID = 0;
};

// OP_COMMANDREPLY and OP_MSG responses.
struct opDbCommandreply {
  std::string errorCode;
  bool warnings = false;
  bool done = false;         // "done": true, the end of a login conversation
  bool speculative = false;  // as in opReply
};

// std::monostate: the validator made no record (such a message counts as corrupt).
using OpArgs = std::variant<std::monostate, opQuery, opDbCommand, opInsert, opUpdate, opDelete,
                            opGetMore, opKillCursors, opReply, opDbCommandreply>;

// OP_MSG flag bits.
inline constexpr std::uint32_t kMsgMoreToCome = 1u << 1;  // the sender will not wait for an answer
inline constexpr std::uint32_t kMsgExhaustAllowed = 1u << 16;

struct mongoMsgType {
  std::int32_t msgLen = 0;
  std::uint32_t reqID = 0;
  std::uint32_t rspTo = 0;
  mongoOpcode op = 0;
  std::uint32_t flagBits = 0;  // OP_MSG only
  OpArgs opArgs;
};

// The detailed text of an argument record for debug lines: its type and fields, without
// document bytes (which may hold credentials).
std::string FormatArgs(const OpArgs& args);

}  // namespace qv::mongo
