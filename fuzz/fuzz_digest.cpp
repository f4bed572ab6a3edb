// Digesting any decodable document: the first byte picks the digest levels and the
// longest digest kept, the rest is the document (and, for the shape written from bytes,
// the documents back to back). Also the name digest of the raw bytes
// and the sample text. Nothing may crash, hang or read outside the input.
//
// The bytes after the document change one value of it (which, and to what). When the
// two documents have the same digest shape their digests must be equal, and a digest
// cache that saw the first must give the second's fresh digest.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bson/reader.h"
#include "core/log.h"
#include "fuzz_input.h"
#include "mongo/digest_cache.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_query.h"
#include "mongo/digest_string.h"
#include "mongo/request_elements.h"
#include "mongo/sample_text.h"

namespace {

using namespace qv;

void scalars(bson::Value& v, std::vector<bson::Value*>& out) {
  if (auto* d = std::get_if<bson::D>(&v)) {
    for (auto& e : *d) scalars(e.Value, out);
  } else if (auto* a = std::get_if<bson::Array>(&v)) {
    for (auto& item : *a) scalars(item, out);
  } else {
    out.push_back(&v);
  }
}

bool sameDigest(const mongo::QueryDigest& a, const mongo::QueryDigest& b) {
  return a.Query == b.Query && a.Method == b.Method && a.Collection == b.Collection &&
         a.Args == b.Args && a.Tags == b.Tags && a.Wrapped == b.Wrapped &&
         a.Truncated == b.Truncated;
}

// One value of `doc` replaced as the input says: a string, an int64, a binary or an int32.
bson::D edited(const bson::D& doc, fuzz::Input in) {
  bson::Value whole = doc;
  std::vector<bson::Value*> values;
  scalars(whole, values);
  if (values.empty()) return doc;
  bson::Value& v = *values[in.byte() % values.size()];
  switch (in.byte() % 4) {
    case 0:
      v = in.bytes(in.byte() % 24);
      break;
    case 1:
      v = static_cast<std::int64_t>(in.u32()) - 8;
      break;
    case 2:
      v = bson::Binary{static_cast<std::uint8_t>(in.byte() % 3), in.bytes(in.byte() % 24)};
      break;
    default:
      v = static_cast<std::int32_t>(in.u32());
      break;
  }
  return std::get<bson::D>(std::move(whole));
}

}  // namespace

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

  const bool find = (knobs & 0x20) != 0;
  {
    // A shape written from the bytes is the shape of the elements built from them, and
    // there is none where the build refuses them (the decoder then takes a stored digest
    // for the request without building it). The shape checks the bytes itself, so this
    // runs on every input, refused ones above all.
    const std::span<const std::uint8_t> runs[] = {bytes};
    const ElementBounds bounds = BoundsFor(2048, 16385);
    if (FitsWhole(bytes.size(), bounds)) {
      std::vector<char> raw(512), built(512), again(512);
      std::vector<std::uint8_t> ignored(bytes.size());
      std::optional<qv::bson::Raw> noted;
      const std::size_t r = WriteRawDigestShape(raw, runs, find, GetLevels(), "$db", noted,
                                                IgnoredBytes{bytes.data(), ignored});
      qv::bson::D elems;
      const bool accepted = BuildWhole(runs, bounds, elems);
      if (r != 0) {
        if (!accepted) __builtin_trap();
        const std::size_t b = WriteDigestShape(built, elems, find, GetLevels());
        if (std::string_view(raw.data(), r) != std::string_view(built.data(), b)) __builtin_trap();
        // The bytes marked as ignored may hold anything: changed, the request is still
        // built and has the same shape (a connection matches repeated requests so).
        std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
        for (std::size_t i = 0; i < changed.size(); ++i)
          if (ignored[i] != 0) changed[i] = static_cast<std::uint8_t>(changed[i] ^ (knobs + 7 * i));
        const std::span<const std::uint8_t> changedRuns[] = {changed};
        const std::size_t a =
            WriteRawDigestShape(again, changedRuns, find, GetLevels(), "$db", noted);
        if (std::string_view(again.data(), a) != std::string_view(raw.data(), r)) __builtin_trap();
        qv::bson::D changedElems;
        if (!BuildWhole(changedRuns, bounds, changedElems)) __builtin_trap();
      }
    }
  }
  qv::bson::D doc;
  const auto used = qv::bson::Unmarshal(bytes, doc);
  if (!used) return 0;
  const QueryDigest q = getQueryFromDoc(&doc, find);
  if (q.Query.size() > 2048 + 1) __builtin_trap();

  {
    const auto rest = bytes.subspan(std::min(*used, bytes.size()));
    const qv::bson::D other = edited(doc, qv::fuzz::Input{rest.data(), rest.size()});
    const DigestLevels levels = GetLevels();
    std::vector<char> shape(size + 64), otherShape(size + 128);
    const std::size_t n = WriteDigestShape(shape, doc, find, levels);
    const std::size_t m = WriteDigestShape(otherShape, other, find, levels);
    const QueryDigest fresh = getQueryFromDoc(&other, find);
    const bool sameShape =
        n != 0 && std::string_view(shape.data(), n) == std::string_view(otherShape.data(), m);
    if (sameShape && !q.Method.empty() && !sameDigest(q, fresh)) __builtin_trap();
    DigestCache cache;
    QueryDigest cached;
    cache.Digest(doc, find, cached);
    cache.Digest(other, find, cached);
    if (!sameDigest(cached, fresh)) __builtin_trap();
  }
  (void)getDocumentFromDoc(&doc, (knobs & 0x40) != 0);
  (void)getQuery(bytes, !find);

  BsonStringer s{.BsonD = doc, .Collection = q.Collection, .Wrapped = q.Wrapped, .Find = find};
  (void)s.String();
  return 0;
}
