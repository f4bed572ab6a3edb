// BSON decoding of arbitrary bytes in all three shapes, then rendering of whatever
// decoded. Nothing may crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>

#include "bson/json.h"
#include "bson/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  qv::bson::D d;
  if (auto n = qv::bson::Unmarshal(bytes, d); n) {
    if (*n > size) __builtin_trap();
    (void)qv::bson::MarshalJSON(d);
  }

  qv::bson::M m;
  if (qv::bson::Unmarshal(bytes, m)) (void)qv::bson::MarshalJSON(qv::bson::Value(std::move(m)));

  qv::bson::RawD raw;
  if (qv::bson::Unmarshal(bytes, raw)) {
    for (const auto& e : raw) {
      qv::bson::Value v;
      if (qv::bson::Unmarshal(e.Value, v)) (void)qv::bson::MarshalJSON(v);
    }
  }
  return 0;
}
