#include "mongo/tags.h"

#include <utility>

#include "core/split.h"
#include "mongo/digest_string.h"

namespace qv::mongo {

namespace {

std::string digestName(std::string_view s) {
  return DigestString(s);
}

TagDigester gNameDigester = digestName;
TagDigester gValueDigester = digestName;
std::string gDelimiters = "= ";

}  // namespace

void SetTagDigesters(TagDigester name, TagDigester value) {
  gNameDigester = name ? std::move(name) : TagDigester(digestName);
  gValueDigester = value ? std::move(value) : TagDigester(digestName);
}

void SetTagDelimiters(std::string delimiters) {
  gDelimiters = std::move(delimiters);
}

void AddTag(std::vector<Tag>& tags, std::string_view name, std::string_view value) {
  std::string n = gNameDigester(name);
  std::string v = gValueDigester(value);
  if (n.empty() || v.empty()) return;
  tags.push_back(Tag{std::move(n), std::move(v)});
}

void AddCommentTags(std::vector<Tag>& tags, std::string_view comment) {
  if (gDelimiters.size() != 2) return;
  for (std::string_view pair : Split(comment, gDelimiters[1])) {
    const auto parts = Split(pair, gDelimiters[0]);
    if (parts.size() == 2) AddTag(tags, parts[0], parts[1]);
  }
}

}  // namespace qv::mongo
