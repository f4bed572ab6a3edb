// Shared set-up of the digest tests: every test starts from the start-up defaults.
#pragma once

#include <gtest/gtest.h>

#include "../bson/bson_builder.h"
#include "bson/reader.h"
#include "mongo/digest_levels.h"
#include "mongo/digest_string.h"
#include "mongo/digest_query.h"
#include "mongo/tags.h"

namespace qv::mongo::testing {

// Restores the settings before and after each test, since they outlive it and plain tests that
// follow do not reset them.
class DigestDefaults : public ::testing::Test {
 protected:
  void SetUp() override { restore(); }
  void TearDown() override { restore(); }

  static void restore() {
    SetLevels(DigestLevel::Aggressive, DigestLevel::Aggressive);
    SetMaxDigestLength(2048);
    SetCollapsiblePrefixes({});
    SetTagDelimiters("= ");
    SetTagDigesters(nullptr, nullptr);
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a decoding error
// fails the test but lets it run on.
inline bson::D decode(const bson::testing::Doc& d) {
  bson::D doc;
  auto r = bson::Unmarshal(d.bytes(), doc);
  EXPECT_TRUE(r.has_value()) << r.error();
  return doc;
}

}  // namespace qv::mongo::testing
