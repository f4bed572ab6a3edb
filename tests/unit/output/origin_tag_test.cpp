/*
 * Checks how ScrubOriginTag makes a metric name component from an address: port, brackets, spaces
 * and paired quotes go, separators become underscores and letters turn lower case.
 */
#include "output/origin_tag.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(OriginTag, AddressesBecomeNameComponents) {
  struct Case {
    const char* origin;
    const char* want;
  };
  // A closing quote that doesn't match the opening one survives as an underscore.
  const Case cases[] = {
      {"10.0.0.5:27017", "10_0_0_5"},
      {"'10.0.0.5:27017'", "10_0_0_5"},
      {" \"`10.0.0.5:1`\" ", "10_0_0_5"},
      {"[::1]:27017", "1"},
      {"[fe80::1]:5000", "fe80_1"},
      {"[fe80::1", "fe80_1"},
      {"App-Server", "app_server"},
      {"'mismatched\"", "mismatched_"},
      {"", ""},
      {"   ", ""},
      {":27017", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubOriginTag(c.origin), c.want) << c.origin;
}

}  // namespace
}  // namespace qv
