#include "mongo/wire_types.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qv::mongo {

namespace {

std::string tagsText(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (const auto& t : tags) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{{} {}}}", t.Name, t.Value);
  }
  return out + "]";
}

struct Formatter {
  std::string operator()(const std::monostate&) const { return "<nil>"; }
  std::string operator()(const opQuery& a) const {
    return fmt::format(
        "&mongo.opQuery{{database:{:?}, collection:{:?}, method:{:?}, args:{:?}, query:{:?}, "
        "fields:{:?}, wrapped:{:?}, digestTruncated:{}, bson:{} bytes, tags:{}, find:{}}}",
        a.database, a.collection, a.method, a.args, a.query, a.fields, a.wrapped, a.digestTruncated,
        a.bson.size() - a.bsonDocs, tagsText(a.tags), a.find);
  }
  std::string operator()(const opDbCommand& a) const {
    return fmt::format(
        "&mongo.opDbCommand{{database:{:?}, collection:{:?}, command:{:?}, queryDigest:{:?}, "
        "args:{:?}, wrapped:{:?}, digestTruncated:{}, bsonQuery:{} bytes, tags:{}}}",
        a.database, a.collection, a.command, a.queryDigest, a.args, a.wrapped, a.digestTruncated,
        a.bsonQuery.size(), tagsText(a.tags));
  }
  std::string operator()(const opInsert& a) const {
    return fmt::format("&mongo.opInsert{{collection:{:?}}}", a.collection);
  }
  std::string operator()(const opUpdate& a) const {
    return fmt::format("&mongo.opUpdate{{collection:{:?}, selector:{:?}, update:{:?}}}",
                       a.collection, a.selector, a.update);
  }
  std::string operator()(const opDelete& a) const {
    return fmt::format("&mongo.opDelete{{collection:{:?}, condition:{:?}, singleRow:{}}}",
                       a.collection, a.condition, a.singleRow);
  }
  std::string operator()(const opGetMore& a) const {
    return fmt::format("&mongo.opGetMore{{collection:{:?}, cursorID:{}}}", a.collection,
                       a.cursorID);
  }
  std::string operator()(const opKillCursors& a) const {
    return fmt::format("&mongo.opKillCursors{{cursorID:[{}]}}", fmt::join(a.cursorID, " "));
  }
  std::string operator()(const opReply& a) const {
    return fmt::format("&mongo.opReply{{errorCode:{:?}, warnCode:{:?}, cursorID:{}}}", a.errorCode,
                       a.warnCode, a.cursorID);
  }
  std::string operator()(const opDbCommandreply& a) const {
    return fmt::format("&mongo.opDbCommandreply{{errorCode:{:?}, warnings:{}}}", a.errorCode,
                       a.warnings);
  }
};

}  // namespace

std::string FormatArgs(const OpArgs& args) {
  return std::visit(Formatter{}, args);
}

}  // namespace qv::mongo
