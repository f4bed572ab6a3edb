/*
 * Parses one binary datagram from front to back: the fixed header first, then records until the
 * bytes run out, with the length and count fields checked against what is really there. An error
 * gives up the whole datagram, so no partial list is returned.
 */
#include "output/binary_decoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>

#include "output/binary_sender.h"

namespace qv::aggregator {
namespace {

template <typename T>
T getBig(const char* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v = static_cast<T>((v << 8) | static_cast<uint8_t>(p[i]));
  return v;
}

}  // namespace

Result<std::vector<Observation>> DecodeObservationsBinbuf(std::span<const char> d) {
  if (d.size() < kGobHeaderSize) return Err(fmt::format("short datagram: {} bytes", d.size()));
  const auto total = getBig<uint16_t>(d.data());
  const auto count = getBig<uint16_t>(d.data() + 2);
  const auto host = getBig<uint64_t>(d.data() + 4);
  const Ts ts{getBig<uint32_t>(d.data() + 12)};
  if (total != d.size()) {
    return Err(fmt::format("length field {} but datagram of {} bytes", total, d.size()));
  }
  std::vector<Observation> out;
  out.reserve(count);
  std::size_t off = kGobHeaderSize;
  while (off < d.size()) {
    // off never passes d.size(), which keeps this unsigned subtraction from wrapping; the name
    // check below preserves that.
    if (d.size() - off < kGobRecordOverhead) return Err(fmt::format("truncated record at {}", off));
    Observation o{.Host = host, .Timestamp = ts};
    o.Value = std::bit_cast<double>(getBig<uint64_t>(d.data() + off));
    o.Type = d[off + 8];
    // Without the unsigned cast, a length above 127 would turn negative where char is signed.
    const auto nameLen = static_cast<uint8_t>(d[off + 9]);
    off += kGobRecordOverhead;
    if (d.size() - off < nameLen) return Err(fmt::format("name runs past the end at {}", off));
    o.Name.assign(d.data() + off, nameLen);
    off += nameLen;
    out.push_back(std::move(o));
  }
  if (out.size() != count) {
    return Err(fmt::format("count field {} but {} records", count, out.size()));
  }
  return out;
}

}  // namespace qv::aggregator
