// Reads one direction of a gob stream: type definitions are remembered for the life of the
// stream, values are decoded into gob::Value trees whose structs keep the sender's field
// names, so records can be matched to ours by name.
//
// Every length read from the peer is bounded: a message may not exceed the decoder's
// limit, every count inside it by what is left of the message, and values are made only
// as their bytes are read, so a hostile or broken peer costs a small multiple of one
// message of memory.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "link/gob_types.h"

namespace qv::gob {

struct Limits {
  std::size_t MaxMessage = 1 << 20;  // bytes in one message
  int MaxDepth = 32;                 // nesting of composite values
  std::size_t MaxTypes = 256;        // type definitions on one stream
  std::size_t MaxFields = 1 << 16;   // struct fields over all definitions on one stream
};

struct Decoded {
  int TypeId = 0;
  std::string TypeName;  // the peer's name for the type; empty for basic types
  Value value;
};

class Decoder {
 public:
  // Reads exactly `n` bytes into `buf`, or returns why it cannot ("EOF" at the end).
  using ReadFull = std::function<Status(char* buf, std::size_t n)>;

  explicit Decoder(Limits limits = {}) : limits_(limits) {}

  // Reads messages until one carries a value and returns it; type definitions on the
  // way are remembered. Any error leaves the stream unusable: start a new one.
  Result<Decoded> Next(const ReadFull& read);

  // The same over bytes already in memory; `pos` advances past what was consumed.
  Result<Decoded> Next(std::string_view bytes, std::size_t& pos);

 private:
  class Cursor;
  Result<bool> message(std::string_view body, Decoded& out);
  Status defineType(Cursor& c, int id);
  Status decodeValue(Cursor& c, int id, Value& out, int depth);
  Status decodeStruct(Cursor& c, const std::shared_ptr<const WireType>& wt, Value& out, int depth);
  Status decodeInterface(Cursor& c, Value& out, int depth);
  std::shared_ptr<const WireType> find(int id) const;

  Limits limits_;
  std::map<int, std::shared_ptr<const WireType>> types_;
  std::size_t fields_ = 0;  // struct fields defined so far
  std::string body_;
};

}  // namespace qv::gob
