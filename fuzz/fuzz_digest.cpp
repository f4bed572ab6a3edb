// Digesting any decodable document: the first byte picks the digest levels and the
// longest digest kept, the rest is the document. Also the name digest of the raw bytes
// and the sample text. Nothing may crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "bson/reader.h"
#include "mongo/sample_text.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"
#include "mongo/digest_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::mongo;
  static const bool quiet = [] {
    qv::log::SetLevel(qv::log::DISABLED);
    SetCollapsiblePrefixes({"tmp_", "x."});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const std::uint8_t knobs = data[0];
  SetLevels(static_cast<DigestLevel>(knobs & 3), static_cast<DigestLevel>((knobs >> 2) & 3));
  SetMaxDigestLength((knobs & 0x10) ? 40 : 2048);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  (void)DigestString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  qv::bson::D doc;
  if (!qv::bson::Unmarshal(bytes, doc)) return 0;
  const bool find = (knobs & 0x20) != 0;
  const QueryDigest q = getQueryFromDoc(&doc, find);
  if (q.Query.size() > 2048 + 1) __builtin_trap();
  (void)getDocumentFromDoc(&doc, (knobs & 0x40) != 0);
  (void)getQuery(bytes, !find);

  BsonStringer s{.BsonD = doc, .Collection = q.Collection, .Wrapped = q.Wrapped, .Find = find};
  (void)s.String();
  return 0;
}
