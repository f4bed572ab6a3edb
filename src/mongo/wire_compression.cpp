#include "mongo/wire_compression.h"

#include <fmt/format.h>
#include <snappy.h>
#include <zlib.h>

namespace qv::mongo {

Result<std::string> DecompressSnappy(std::span<const std::uint8_t> in, std::int32_t expected) {
  const char* data = reinterpret_cast<const char*>(in.data());
  size_t length = 0;
  if (!snappy::GetUncompressedLength(data, in.size(), &length))
    return Err("error decompressing snappy: snappy: corrupt input");
  // The block states its length up front, so a mismatch is known without decoding.
  if (expected < 0 || length != static_cast<size_t>(expected))
    return Err(fmt::format("expected snappy to produce {} bytes, but got {}", expected, length));
  std::string out;
  if (!snappy::Uncompress(data, in.size(), &out))
    return Err("error decompressing snappy: snappy: corrupt input");
  return out;
}

Result<std::string> DecompressZlib(std::span<const std::uint8_t> in, std::int32_t expected) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Err("error decompressing zlib: zlib: init failed");
  size_t want = expected < 0 ? 0 : static_cast<size_t>(expected);
  // One spare byte shows that the stream holds more than announced.
  std::string out(want + 1, '\0');
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_out > 0) rc = inflate(&zs, Z_NO_FLUSH);
  size_t produced = out.size() - zs.avail_out;
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END && !(rc == Z_OK && zs.avail_out == 0)) {
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0))
      return Err("error decompressing zlib: unexpected EOF");
    return Err(fmt::format("error decompressing zlib: zlib: {}",
                           msg.empty() ? std::string("invalid data") : msg));
  }
  if (produced != want)
    return Err(fmt::format("expected zlib to produce {} bytes, but got {}", expected, produced));
  out.resize(produced);
  return out;
}

}  // namespace qv::mongo
