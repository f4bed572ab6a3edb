/*
 * Renders one sample report as table, CSV, JSON and HTML and checks what each format must
 * guarantee: line width, quoting, complete figures and escaping. sample runs real events through
 * Aggregation, so the renderers see reports as Build makes them. Its texts are picked to be
 * awkward, with commas, quotes, markup, multi-byte letters and lengths beyond a column. Cut, which
 * shortens texts, is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mongo/op_event.h"
#include "report/aggregation.h"
#include "report/csv_render.h"
#include "report/html_render.h"
#include "report/json_render.h"
#include "report/table_render.h"
#include "report/units.h"

namespace qv::report {
namespace {

using namespace std::chrono_literals;

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The two
// bytes of "ü" count as one column, where size() would say two.
std::size_t columns(std::string_view line) {
  std::size_t n = 0;
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

Report sample(GroupBy g) {
  Aggregation a(g, 100ms);
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"orders.find(filter:{\"a,b\":?, note:\"<script>alert(1)</script>\"})", ""},
      {"ünïcödé.find(" + std::string(300, 'x') + ")", "11000"},
      {"short()", "59"},
  };
  // Shape, query id and collection all follow i modulo 3, so there are three groups of ten events
  // whether grouped by digest or by namespace. Durations run from 0 to 203 ms around the 100 ms
  // slow threshold, and the last event starts at 1450 ms, inside the 1500 ms window.
  for (int i = 0; i < 30; ++i) {
    auto m = std::make_shared<mongo::MongoQueryEvent>();
    const auto& [digest, error] = shapes[static_cast<std::size_t>(i) % shapes.size()];
    m->query = static_cast<std::uint64_t>(i % 3 + 1);
    m->digest = digest;
    m->errors = error;
    m->database = std::string(60, 'd');  // a namespace wider than the key column
    m->collection = "c" + std::to_string(i % 3);
    m->user = "u";
    m->origin = "127.0.0.1:" + std::to_string(1000 + i);
    m->duration = std::chrono::milliseconds(i * 7);
    m->timestamp = t0 + std::chrono::milliseconds(i * 50);
    a.Add(*m);
  }
  return a.Build({t0, t0 + 1500ms, 90, 30}, SortKey::Total, 0);
}

TEST(RenderTable, EveryLineFitsTheWidth) {
  for (GroupBy g : {GroupBy::Digest, GroupBy::Namespace}) {
    const std::string text = RenderTable(sample(g));
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // The walk relies on a newline at the end of each line, the last one included.
      const std::string_view line(text.data() + start, end - start);
      EXPECT_LE(columns(line), kTableWidth) << line;
      start = end + 1;
      ++lines;
    }
    // Keeps the width check from passing on almost empty output. The ellipsis below proves that
    // something really had to be cut.
    EXPECT_GT(lines, 8u);
    EXPECT_NE(text.find("…"), std::string::npos);
  }
}

TEST(RenderCsv, QuotesTextsThatNeedIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CsvField(in), want) << in;
  const std::string csv = RenderCsv(sample(GroupBy::Digest));
  EXPECT_EQ(csv.rfind("query_id,count,count_share,total_us,", 0), 0u);
  // The digest holds a comma and quotes, so the field is quoted as a whole and each inner quote is
  // doubled.
  EXPECT_NE(csv.find("\"orders.find(filter:{\"\"a,b\"\":?"), std::string::npos);
}

TEST(RenderJson, HoldsTheSummaryAndEveryRow) {
  const Report r = sample(GroupBy::Digest);
  const auto j = nlohmann::json::parse(RenderJson(r));
  EXPECT_EQ(j["summary"]["queries"], 30);
  EXPECT_EQ(j["summary"]["packets"], 90);
  // The sample's start time in UTC, with six decimals even when the fraction is zero.
  EXPECT_EQ(j["summary"]["first_packet"], "2027-01-15T08:00:00.000000Z");
  EXPECT_EQ(j["rows"].size(), 3u);
  std::uint64_t count = 0;
  for (const auto& row : j["rows"]) {
    count += row["count"].get<std::uint64_t>();
    // One bucket more than there are bounds, for values above the last bound.
    EXPECT_EQ(row["histogram"].size(), kHistogramBoundsUs.size() + 1);
  }
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(j["timeline"]["all"]["count"].size(), r.Overall.size());
}

TEST(RenderHtml, EscapesTextsAndLoadsNothing) {
  const std::string html = RenderHtml(sample(GroupBy::Digest));
  // The raw tag must be gone and its escaped form present. Checking one alone would also pass if
  // the text were dropped or written twice.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // Each of these would make a browser fetch something, and the page has to work on its own.
  for (const char* outside : {"src=", "href=", "@import", "url("})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  std::size_t charts = 0;
  for (auto at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1))
    ++charts;
  // Queries per second, latency over time, errors over time, one histogram per group.
  EXPECT_EQ(charts, 3u + 3u);
}

TEST(Cut, CountsCodePointsAndMarksTheCut) {
  // The mark counts towards the width: seven letters cut to 6 leave five and the mark, and a width
  // of 1 leaves the mark alone. A text that fits exactly is not touched.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"ünïcödé", 4, "ünï…"},
      {"ab", 1, "…"},
      {"", 3, ""},
  };
  for (const auto& [in, width, want] : cases) EXPECT_EQ(Cut(in, width), want) << in;
}

}  // namespace
}  // namespace qv::report
