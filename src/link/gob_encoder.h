// Writes one direction of a gob stream: the first value of every type is preceded by the
// definitions of the types it uses; struct fields with the zero value of their type are
// left out, as Go's own encoder does, and the receiver matches the rest by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "link/gob_types.h"

namespace qv::gob {

// Appends an unsigned, signed or floating-point number in gob's variable-length form.
void PutUint(std::string& out, uint64_t u);
void PutInt(std::string& out, int64_t i);
void PutFloat(std::string& out, double f);

class Encoder {
 public:
  // Appends to `out` every message needed to send `value` of `type` on this stream: the
  // definitions of types not sent before, then the value itself, each with its length
  // prefix. On error nothing is appended and the stream is unchanged.
  Status Encode(const TypePtr& type, const Value& value, std::string& out);

 private:
  // The stream id of `t`: a built-in id for basic kinds, else the id it was (or is now)
  // given, with its definition (and those of the types inside it) appended to `defs`.
  int idOf(const TypePtr& t, std::string& defs);
  void define(const TypePtr& t, int id, std::string& defs);
  Status encodeField(const TypePtr& t, const Value& v, bool sendZero, std::string& body,
                     std::string& defs, int depth);
  Status encodeStruct(const TypePtr& t, const Value& v, std::string& body, std::string& defs,
                      int depth);

  std::map<const Type*, int> ids_;
  std::vector<TypePtr> keep_;  // the defined types stay alive as long as their ids
  int next_ = kFirstUserId;
};

}  // namespace qv::gob
