// Digest tags: name and value pairs that clients attach to queries through comments,
// either a "$comment" document (one tag per string-valued element) or a "comment"
// string such as "app=web user=bob" split by the tag delimiters.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

namespace mongo {

// Turns a tag name or value into the text that is kept (the name digest by default).
using TagDigester = std::function<std::string(std::string_view)>;

// Start-up settings, written before any digest is computed and read-only afterwards.
// The digesters come from `digest-tags`; the delimiters from `tag-delimiters` (the
// first character splits name from value, the second splits pairs).
void SetTagDigesters(TagDigester name, TagDigester value);
void SetTagDelimiters(std::string delimiters);

// Adds the tag (name, value) after digesting both parts, when neither result is empty.
void AddTag(std::vector<Tag>& tags, std::string_view name, std::string_view value);
// Adds the tags of a "comment" string: pairs split at the second delimiter, each pair
// split at the first into exactly a name and a value; other shapes are ignored, and
// nothing is taken unless there are exactly two delimiters.
void AddCommentTags(std::vector<Tag>& tags, std::string_view comment);

}  // namespace mongo
}  // namespace qv
