#include "agent/clean_bindings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace qv::agent {
namespace {

TEST(CleanBindings, DropsTheHTTPStatusPortOfABoundServer) {
  const std::pair<const char*, const char*> cases[] = {
      {"h1:27017,h1:28017", "h1:27017"},
      {"h1:28017,h1:27017", "h1:27017"},
      {"h1:27017,h2:28017", "h1:27017,h2:28017"},  // other host: unchanged
      {"h1:28017", "h1:28017"},                    // a single binding stays
      {"", ""},
      {"h1:500,h1:1500", "h1:500"},
      {"h1:27017,h1:27017", "h1:27017"},  // a repeated item goes
      {"h1:27017,h1:28017,h2:1,h2:1001,h2:2001", "h1:27017,h2:1"},
      {"[::1]:27017,[::1]:28017,127.0.0.1:27017", "[::1]:27017,127.0.0.1:27017"},
      {"h1:27017,h1:27018", "h1:27017,h1:27018"},
      // 65036 + 1000 wraps to 500 in 16 bits, so 500 is the status port of 65036.
      {"h1:65036,h1:500", "h1:65036"},
  };
  for (auto [in, want] : cases) {
    auto got = cleanBindings(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(CleanBindings, RefusesBadItems) {
  const std::pair<const char*, const char*> cases[] = {
      {"h1:27017,h1", "invalid binding (h1)"},
      {"h1:27017,:27017", "invalid binding (:27017)"},
      {"h1:27017,", "invalid binding ()"},
      {"h1:27017,h1:0", "invalid binding port (h1:0)"},
      {"h1:27017,h1:65536", "invalid binding port (h1:65536)"},
      {"h1:27017,h1:", "invalid binding port (h1:)"},
      {"h1:27017,h1:+5", "invalid binding port (h1:+5)"},
      {"h1:27017,h1:x", "invalid binding port (h1:x)"},
  };
  for (auto [in, want] : cases) {
    auto got = cleanBindings(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error(), want);
  }
}

TEST(CleanBindings, LogsTheRemoval) {
  auto path = std::filesystem::temp_directory_path() /
              ("qv-clean-bindings-" + std::to_string(getpid()) + ".log");
  ASSERT_TRUE(log::UseLogfile(path.string(), {}));
  ASSERT_EQ(cleanBindings("h1:27017,h1:28017").value(), "h1:27017");
  ASSERT_EQ(cleanBindings("h1:27017,h2:28017").value(), "h1:27017,h2:28017");
  log::UseStderr();
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  std::filesystem::remove(path);
  EXPECT_NE(
      text.str().find("Removed HTTP endpoint from bindings: (h1:27017,h1:28017) => (h1:27017)"),
      std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("h2:28017"), std::string::npos);
}

}  // namespace
}  // namespace qv::agent
