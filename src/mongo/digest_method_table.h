// The table of known database commands and how each one is digested.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bson/value.h"
#include "core/error.h"

namespace qv::mongo {

// A command document as the digest functions see it: the elements in order, viewing
// the decoded document (so that unwrapping, removing and sorting copy nothing). A digest
// keeps its lists in its own stack frame (StackList); elsewhere they are ordinary.
using ElemList = std::pmr::vector<const bson::DocElem*>;
// The elements a digest of an ordinary command holds without allocating.
inline constexpr std::size_t kStackElems = 32;

// Extracts a command's argument text (user name, cursor ids); the error is the text
// reported for a document of the wrong shape.
using ArgsExtractor = Result<std::string> (*)(const ElemList& doc);
// Finds the collection elsewhere than in the first element and removes the element
// that named it.
using CollExtractor = std::string (*)(ElemList& doc);

struct MongoMethodDesc {
  bool HasCollection = false;         // the first element's value is the collection
  bool IgnoreWarnings = false;        // a legacy reply warning does not mark the event
  bool ItsAfind = false;              // find-like: arguments sorted from sort level aggressive
  std::string_view TroublesomeField;  // argument with highly variable data
  ArgsExtractor Args = nullptr;
  CollExtractor Coll = nullptr;
};

// The row of a lower-case command name, or nullptr when the command is unknown.
const MongoMethodDesc* LookupMethod(std::string_view lowerName);

// The whole table (built once, never changed).
const std::unordered_map<std::string_view, MongoMethodDesc>& MethodTable();

}  // namespace qv::mongo
