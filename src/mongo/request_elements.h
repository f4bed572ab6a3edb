// The elements of a request that the decoder builds into values.
//
// A request may hold millions of elements (the documents of an insert's sequence, a long
// $in list), yet what is made of it is bounded: the digest shows at most
// max-digest-length bytes, the sample text is kept up to the longest sample, and the
// argument extractors read a few named elements. So only the elements that can reach
// those results are built, and the others are walked in place:
//   - the leading elements in document order, enough for the longest sample text;
//   - the first elements a digest shows in document order, and those it shows first when
//     it sorts the names (one per name digest, the smallest name first);
//   - the comment elements it takes tags from;
//   - the elements the decoder and the extractors look up by name.
// Nested documents and arrays are bounded the same way (see bson::Budget). Where
// elements were left out, the list holds an `Omitted` element right after the leading
// run: a text rendered from the list stops there, the digest passes over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bson/reader.h"
#include "bson/value.h"

namespace qv::mongo {

struct ElementBounds {
  std::size_t Prefix = 0;        // leading elements kept in order
  std::size_t Digest = 0;        // elements kept for each order a digest can show
  std::size_t PerContainer = 0;  // elements kept per nested document or array
  std::size_t Elements = 0;      // nested elements built for one request
  std::size_t Bytes = 0;         // nested string and binary bytes built for the text alone

  bson::Budget NestedBudget() const;
};

// Bounds under which a digest cut at `digestLength` bytes and a text kept up to
// `textLength` bytes come out as they would from the whole request.
ElementBounds BoundsFor(std::size_t digestLength, std::size_t textLength);
// BoundsFor the current max-digest-length and max-important-sample-length.
ElementBounds CurrentBounds();

// Calls f(index, element) for every element of every document of `runs` (each a run of
// whole documents back to back, every one already checked), in order.
template <typename F>
void ForEachRunElement(std::span<const std::span<const std::uint8_t>> runs, F&& f) {
  std::size_t i = 0;
  for (std::span<const std::uint8_t> run : runs) {
    while (run.size() >= 5) {
      auto size = bson::ForEachElement(run, [&](const bson::RawDocElem& e) {
        f(i++, e);
        return true;
      });
      if (!size || *size == 0) break;
      run = run.subspan(*size);
    }
  }
}

// Whether a request of `bytes` bytes of documents is too small to reach any of `bounds`:
// all of it can be built, and the result is that of a bounded build.
bool FitsWhole(std::size_t bytes, const ElementBounds& bounds);

// Builds every element of `runs` (each a run of whole documents back to back) into `out`,
// written over what it holds, when they fit whole; each document is checked as it is
// built, exactly as bson::Check checks it. False when they do not fit or a document is
// refused; `out` then holds no useful list.
bool BuildWhole(std::span<const std::span<const std::uint8_t>> runs, const ElementBounds& bounds,
                bson::D& out);

// The elements of `runs` (each a run of whole documents back to back, every one already
// checked), as one list in order, bounded as described above.
bson::D GatherElements(std::span<const std::span<const std::uint8_t>> runs,
                       const ElementBounds& bounds);
// The same into `out`, written over what it holds: a small request of the same shape as
// the one before it is built without allocating.
void GatherElements(std::span<const std::span<const std::uint8_t>> runs,
                    const ElementBounds& bounds, bson::D& out);

}  // namespace qv::mongo
