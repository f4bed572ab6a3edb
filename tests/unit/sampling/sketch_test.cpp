#include "sampling/sketch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "sampling/crc64.h"

namespace qv::sampling {
namespace {

TEST(Crc64, CheckValueAndContinuation) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64Update(Crc64("1234"), "56789"), Crc64("123456789"));
}

// Eight bytes at a time and one at a time give the same CRC: every split of texts up
// to 40 bytes (whole words, tails, both) continues to the CRC of the whole.
TEST(Crc64, WordAndByteStepsAgree) {
  std::string text;
  for (int i = 0; i < 40; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t len = 0; len <= text.size(); ++len) {
    const std::string_view whole = std::string_view(text).substr(0, len);
    for (std::size_t cut = 0; cut <= len; ++cut)
      ASSERT_EQ(Crc64Update(Crc64(whole.substr(0, cut)), whole.substr(cut)), Crc64(whole))
          << len << " split at " << cut;
  }
}

TEST(Sketch, RowSizesArePrimesFromTheStartValue) {
  // ceil(7500 * 10 / 7) = 10715.
  std::array<uint32_t, 7> want{10723, 10729, 10733, 10739, 10753, 10771, 10781};
  EXPECT_EQ(SketchRowSizes(7500), want);
  // 1 slot: start 2, so the first seven primes.
  std::array<uint32_t, 7> small{2, 3, 5, 7, 11, 13, 17};
  EXPECT_EQ(SketchRowSizes(1), small);
  // The default max-tag-slots still fits the table; much more does not.
  EXPECT_NO_THROW(SketchRowSizes(1000000));
  EXPECT_THROW(SketchRowSizes(1050000), std::length_error);
  EXPECT_THROW(SketchRowSizes(UINT64_MAX), std::length_error);
  try {
    SketchRowSizes(2000000);
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "NewSketch unsupported size");
  }
  EXPECT_TRUE(SketchTablePrime(2));
  EXPECT_FALSE(SketchTablePrime(kSketchPrimeLimit + 2));
}

TEST(Sketch, LastSeenIsTheSmallestCellAndZeroWhenAnyIsEmpty) {
  LastSeen32 s(100);
  EXPECT_EQ(s.Lookup(42), 0u);
  s.Update(42, 1000);
  EXPECT_EQ(s.Lookup(42), 1000u);
  // A key sharing a cell in only some rows leaves the lookup at the smaller value of the
  // cells it touched.
  s.Update(42, 900);
  EXPECT_EQ(s.Lookup(42), 900u);
  EXPECT_EQ(s.Swap(42, 1200), 900u);
  EXPECT_EQ(s.Lookup(42), 1200u);
  EXPECT_EQ(s.Lookup(43), 0u);
}

TEST(Sketch, SetAnswersNeverPerhapsDefinitely) {
  SetSketch s(10);
  EXPECT_EQ(s.Update(5), kNeverSeen);
  EXPECT_EQ(s.Update(5), kDefinitelySeen);
  EXPECT_EQ(s.Usage().UsedLower(), 1u);
  EXPECT_EQ(s.Usage().UsedUpper(), 1u);
  // A key that lands in exactly the same cells (same residue for every row size) with
  // another fingerprint: every cell taken, none by it.
  uint64_t product = 1;
  for (uint32_t n : s.Sizes()) product *= n;
  EXPECT_EQ(s.Update(5 + product), kPerhapsSeen);
  EXPECT_EQ(s.Usage().UsedLower(), 1u);
  EXPECT_EQ(s.Usage().UsedUpper(), 2u);
  EXPECT_EQ(s.Usage().Capacity(), (static_cast<uint64_t>(s.Sizes()[0]) * 7 + 9) / 10);
}

TEST(Sketch, FingerprintOfKeysWithZeroLowHalf) {
  EXPECT_EQ(SketchFingerprint(0x1234), 0x1234u);
  EXPECT_EQ(SketchFingerprint(0x700000000ULL), 7u);
  EXPECT_EQ(SketchFingerprint(0), 2309292553u);
}

TEST(Sketch, SetByteKeysByCrc) {
  SetByteSketch s(1000);
  EXPECT_EQ(s.Update("7:app:web"), kNeverSeen);
  EXPECT_EQ(s.Update("7:app:web"), kDefinitelySeen);
  EXPECT_EQ(s.Update("7:app:api"), kNeverSeen);
}

TEST(Sketch, LastSeenWithFingerprintNeverGoesBack) {
  LastSeen32P s(100);
  auto seen = s.Update(9, 0);
  EXPECT_EQ(seen.state, kNeverSeen);
  EXPECT_EQ(s.First(), 1u);  // a zero first stamp becomes 1
  EXPECT_EQ(s.Last(), 1u);
  s.Update(9, 500);
  seen = s.Update(9, 400);  // older stamp: the clock stays at 500
  EXPECT_EQ(seen.state, kDefinitelySeen);
  EXPECT_EQ(seen.stamp, 500u);
  EXPECT_EQ(s.Update(9, 600).stamp, 500u);
  EXPECT_EQ(s.Last(), 600u);
  EXPECT_EQ(s.Usage().UsedLower(), 1u);
}

}  // namespace
}  // namespace qv::sampling
