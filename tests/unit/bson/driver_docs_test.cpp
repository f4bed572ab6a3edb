// Cross-check of the decoder on documents encoded by a real driver (pymongo): each one
// decodes, and its text form reads back as JSON with the values the generator expects.
// testdata/make_driver_docs.py regenerates the inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bson/json.h"
#include "bson/reader.h"

namespace qv::bson {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(BsonDriverDocs, DecodeAndRenderAsValidJson) {
  const std::string dir = QV_SOURCE_DIR "/tests/unit/bson/testdata/";
  const std::string bytes = readFile(dir + "driver_docs.bson");
  std::istringstream expected(readFile(dir + "driver_docs.jsonl"));
  ASSERT_FALSE(bytes.empty());

  std::string_view rest = bytes;
  std::string line;
  int count = 0;
  while (!rest.empty()) {
    ASSERT_TRUE(std::getline(expected, line)) << "more documents than expected texts";
    D doc;
    auto n = Unmarshal(rest, doc);
    ASSERT_TRUE(n.has_value()) << "document " << count << ": " << n.error();
    rest.remove_prefix(*n);
    auto text = MarshalJSON(doc);
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_EQ(text->back(), '\n');
    const auto got = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << *text;
    EXPECT_EQ(got, nlohmann::json::parse(line)) << "document " << count << "\n" << *text;
    // Our text carries no spaces outside strings.
    EXPECT_EQ(text->find(", "), std::string::npos);
    ++count;
  }
  EXPECT_FALSE(std::getline(expected, line)) << "fewer documents than expected texts";
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace qv::bson
