// What decoding a hostile message costs in memory, measured by counting every allocation
// of this test binary (the counters are global, so this file replaces operator new).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/metrics_link.h"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* counted(void* p) {
  if (p == nullptr) return p;
  const std::size_t n = gLive.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  while (n > peak && !gPeak.compare_exchange_weak(peak, n)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void* allocate(std::size_t n) {
  void* p = counted(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace qv::gob {
namespace {

// One message of the largest size the link reads, holding a value of a type that contains
// itself (a slice of itself, or a map to itself), every level claiming as many items as
// bytes are left. Only the first item of each level is ever sent.
std::string recursiveMessage(bool map) {
  std::string def;
  PutInt(def, -65);
  def += map ? std::string("\x04\x01\x00\x01\x0c\x01", 6) : std::string("\x02\x01\x00\x01", 4);
  PutInt(def, 65);  // the element type is the type itself
  def += std::string("\x00\x00", 2);
  std::string stream;
  PutUint(stream, def.size());
  stream += def;

  const std::size_t size = link::kMaxServerVarMessage - 8;
  std::string body;
  PutInt(body, 65);
  body.push_back('\0');  // a single value follows
  while (body.size() + 8 < size) {
    const std::size_t left = size - body.size() - 3;  // after a three-byte count
    PutUint(body, map ? left / 2 : left);
    if (map) body.push_back('\0');  // an empty key
  }
  body.resize(size, '\0');
  PutUint(stream, body.size());
  return stream + body;
}

// A 64 KB message must cost about that, not a value's size for every byte claimed at
// every level above the depth limit.
TEST(GobDecoderMemory, RecursiveTypesCostAboutTheMessage) {
  for (bool map : {false, true}) {
    SCOPED_TRACE(map ? "map" : "slice");
    const std::string stream = recursiveMessage(map);
    Decoder dec(Limits{link::kMaxServerVarMessage});
    std::size_t pos = 0;
    const std::size_t before = gLive.load();
    gPeak.store(before);
    auto r = dec.Next(stream, pos);
    const std::size_t cost = gPeak.load() - before;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();
    EXPECT_LT(cost, 4 * link::kMaxServerVarMessage) << cost << " bytes at the peak";
  }
}

}  // namespace
}  // namespace qv::gob
