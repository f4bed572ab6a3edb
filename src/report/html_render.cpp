/*
 * Renders a report as one HTML page by appending to a string from top to bottom: style, summary,
 * charts, table, script. The series of the report are first turned into named, coloured lines of
 * plain numbers, and one chart function draws them all, as lines or as bars. The three time charts
 * share one set of axis labels, so their lines must have one value per slot of the overall series.
 * The latency lines also decide which rows get a histogram and in which colour. Texts from the
 * report are escaped at the point where they enter the markup.
 */
#include "report/html_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "mongo/inspect_report.h"
#include "report/units.h"

namespace qv::report {

namespace {

// The palette also limits the latency chart: RenderHtml stops adding lines when the colours run
// out. It has as many entries as Aggregation::kChartedRows; with fewer, some rows that carry a
// series would not be drawn.
constexpr std::array<std::string_view, 5> kColours = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                                      "#9467bd"};
// Chart size and margins in SVG units. At full width the plot area is 900 - 64 - 12 = 824 wide and
// 220 - 24 - 30 = 166 high; the margins hold the axis labels.
constexpr int kWidth = 900, kHeight = 220;
constexpr int kLeft = 64, kRight = 12, kTop = 24, kBottom = 30;
// Up to this many slots, a line's points are marked too (a single point draws no line).
constexpr std::size_t kMarkedPoints = 60;

// One data line: the index in Values is the slot on the x axis. Colour is only a view, so it must
// point at text that outlives the line, as the palette's literals do.
struct Line {
  std::string Name;
  std::string_view Colour;
  std::vector<double> Values;
};
using Ticks = std::vector<std::pair<std::size_t, std::string>>;

// A y-axis label: short, with no more decimals than the scale needs.
std::string axisNumber(double v) {
  // 250 gives "250", 12.5 gives "12.5" and 0.25 gives "0.25". Zero is taken here so that the base
  // line reads "0" and not "0.000".
  if (v >= 100 || v == 0) return fmt::format("{:.0f}", v);
  if (v >= 1) return fmt::format("{:.1f}", v);
  return fmt::format("{:.3g}", v);
}

// One chart: lines (or, with `bars`, one bar per value of the first line) over n slots,
// with four grid lines and the given x labels.
std::string chart(const std::vector<Line>& lines, const Ticks& xTicks, std::string_view yUnit,
                  bool bars, int width = kWidth) {
  // The longest line sets the number of slots and the largest value sets the scale, so all lines
  // of a chart can be compared directly.
  std::size_t n = 0;
  double top = 0;
  for (const auto& l : lines) {
    n = std::max(n, l.Values.size());
    for (double v : l.Values) top = std::max(top, v);
  }
  // With no data or only zeros the scale becomes 0 to 1, since y() divides by top.
  if (top <= 0) top = 1;
  const double plotW = width - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  const double slot = n ? plotW / static_cast<double>(n) : plotW;
  // The middle of slot i. With 4 slots at full width a slot is 824 / 4 = 206 wide, so slot 0 is
  // centred at 64 + 103 = 167.
  auto x = [&](std::size_t i) { return kLeft + (static_cast<double>(i) + 0.5) * slot; };
  // SVG y grows downwards, hence the 1 - v / top: the value 0 lands at 24 + 166 = 190 and the
  // largest value at 24.
  auto y = [&](double v) { return kTop + plotH * (1 - v / top); };

  std::string s = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\">\n<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" "
      "fill=\"#fff\"/>\n",
      width, kHeight);
  for (int g = 0; g <= 4; ++g) {
    // Quarters of the scale: a top of 200 puts lines at 0, 50, 100, 150 and 200.
    const double v = top * g / 4;
    s += fmt::format(
        "<line x1=\"{}\" x2=\"{}\" y1=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>"
        "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\" class=\"ax\">{}</text>\n",
        kLeft, width - kRight, y(v), y(v), kLeft - 6, y(v) + 4, axisNumber(v));
  }
  s += fmt::format("<text x=\"4\" y=\"{}\" class=\"ax\">{}</text>\n", kTop - 10, HtmlEscape(yUnit));
  for (const auto& [i, label] : xTicks)
    s += fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\" class=\"ax\">{}</text>\n",
                     x(i), kHeight - 10, HtmlEscape(label));
  if (bars && !lines.empty()) {
    for (std::size_t i = 0; i < lines[0].Values.size(); ++i) {
      const double v = lines[0].Values[i];
      // An empty slot gets no rectangle, and so no tooltip either.
      if (v <= 0) continue;
      // A bar takes the middle 80% of its slot, which leaves a gap to its neighbours. It is at
      // least 1 unit wide, so that it stays visible when there are very many slots.
      s += fmt::format(
          "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\">"
          "<title>{}</title></rect>\n",
          x(i) - slot * 0.4, y(v), std::max(slot * 0.8, 1.0), kTop + plotH - y(v), lines[0].Colour,
          axisNumber(v));
    }
  } else {
    for (const auto& l : lines) {
      std::string points;
      for (std::size_t i = 0; i < l.Values.size(); ++i)
        points += fmt::format("{:.1f},{:.1f} ", x(i), y(l.Values[i]));
      s += fmt::format(
          "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"2\" points=\"{}\">"
          "<title>{}</title></polyline>\n",
          l.Colour, points, HtmlEscape(l.Name));
      if (n <= kMarkedPoints)
        for (std::size_t i = 0; i < l.Values.size(); ++i)
          s += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3\" fill=\"{}\"/>", x(i),
                           y(l.Values[i]), l.Colour);
    }
  }
  // The axes come last because SVG paints in document order; drawn earlier, they would lie under
  // the data.
  s += fmt::format(
      "<line x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2:.1f}\" stroke=\"#888\"/>"
      "<line x1=\"{0}\" x2=\"{3}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" stroke=\"#888\"/>\n",
      kLeft, kTop, kTop + plotH, width - kRight);
  s += "</svg>\n";
  return s;
}

// Five labels along a time axis: seconds since the start of the grid.
Ticks timeTicks(std::size_t n, std::chrono::nanoseconds width) {
  Ticks t;
  if (n == 0) return t;
  const double step = std::chrono::duration<double>(width).count();
  for (int k = 0; k < 5; ++k) {
    // Spreads the labels evenly from the first slot to the last: 101 slots give 0, 25, 50, 75 and
    // 100. With fewer than five slots the integer division repeats an index, and the check below
    // drops the repeat: 3 slots give 0, 0, 1, 1, 2 and so three labels.
    const std::size_t i = (n - 1) * static_cast<std::size_t>(k) / 4;
    if (!t.empty() && t.back().first == i) continue;
    t.emplace_back(i, fmt::format("{:.3g} s", static_cast<double>(i) * step));
  }
  return t;
}

// The name is cut before it is escaped; the other way round, the cut could split an entity such as
// &amp;.
std::string legend(const std::vector<Line>& lines) {
  std::string s = "<ul class=\"legend\">";
  for (const auto& l : lines)
    s += fmt::format("<li><span style=\"background:{}\"></span>{}</li>", l.Colour,
                     HtmlEscape(Cut(l.Name, 100)));
  return s + "</ul>\n";
}

// A digest key is a bare hexadecimal number, so the example text is added to make it recognisable
// in legends and captions.
std::string rowName(const Report& r, const Row& row) {
  return r.Groups == GroupBy::Digest ? row.Key + " " + row.Example : row.Key;
}

std::string summaryHtml(const Summary& s) {
  // Label and value pairs in display order. The values are formatted here as plain text and
  // escaped together in the loop below. A capture without packets shows "-" for its times.
  std::vector<std::pair<std::string, std::string>> items = {
      {"First packet", s.FirstPacket ? mongo::EventTimeText(*s.FirstPacket) : "-"},
      {"Last packet", s.LastPacket ? mongo::EventTimeText(*s.LastPacket) : "-"},
      {"Span", fmt::format("{:.3f} s", SpanSeconds(s))},
      {"Packets", fmt::format("{}", s.Packets)},
      {"Connections", fmt::format("{}", s.Connections)},
      {"Queries", fmt::format("{}", s.Queries)},
      {"Queries per second", fmt::format("{:.1f}", s.QueriesPerSecond)},
      {"Errors", fmt::format("{}", s.Errors)},
      {fmt::format("Slow (over {} ms)", Millis(s.SlowThreshold)), fmt::format("{}", s.Slow)},
      {"Query time", Millis(s.TotalTime) + " ms"},
      {"Digests", fmt::format("{}", s.Digests)},
      {"Databases", fmt::format("{}", s.Databases)},
      {"Users", fmt::format("{}", s.Users)},
  };
  std::string out = "<div class=\"summary\">\n";
  for (const auto& [k, v] : items)
    out += fmt::format("<div><span>{}</span><b>{}</b></div>\n", HtmlEscape(k), HtmlEscape(v));
  return out + "</div>\n";
}

// The headings and the cells of each row must keep the same order and number, because the script
// sorts by the index of the clicked heading. A new column therefore has to be added in both
// places.
std::string tableHtml(const Report& r) {
  const bool digest = r.Groups == GroupBy::Digest;
  std::string out = "<table class=\"sortable\">\n<thead><tr>";
  const std::vector<std::string_view> heads = {KeyColumn(r.Groups),
                                               "count",
                                               "qry %",
                                               "total ms",
                                               "time %",
                                               "mean ms",
                                               "p50 ms",
                                               "p95 ms",
                                               "p99 ms",
                                               "max ms",
                                               "errors",
                                               "error codes",
                                               "slow"};
  for (auto h : heads) out += fmt::format("<th>{}</th>", HtmlEscape(h));
  if (digest) out += "<th>digest</th>";
  out += "</tr></thead>\n<tbody>\n";
  // A numeric cell carries the unformatted number in data-v, so sorting does not depend on the
  // rounding or units of the visible text. For durations this is the count of nanoseconds while
  // the cell shows milliseconds.
  auto num = [](double sortValue, const std::string& text) {
    return fmt::format("<td class=\"n\" data-v=\"{}\">{}</td>", sortValue, HtmlEscape(text));
  };
  auto ms = [&](std::chrono::nanoseconds d) {
    return num(static_cast<double>(d.count()), Millis(d));
  };
  for (const auto& row : r.Rows) {
    out += fmt::format("<tr><td class=\"k\">{}</td>", HtmlEscape(row.Key));
    out += num(static_cast<double>(row.Count), fmt::format("{}", row.Count));
    out += num(row.CountShare, Percent(row.CountShare));
    out += ms(row.Total);
    out += num(row.TimeShare, Percent(row.TimeShare));
    out += ms(row.Mean) + ms(row.P50) + ms(row.P95) + ms(row.P99) + ms(row.Max);
    out += num(static_cast<double>(row.Errors), fmt::format("{}", row.Errors));
    out += fmt::format("<td>{}</td>", HtmlEscape(ErrorCodesText(row)));
    out += num(static_cast<double>(row.Slow), fmt::format("{}", row.Slow));
    if (digest) out += fmt::format("<td class=\"d\">{}</td>", HtmlEscape(row.Example));
    out += "</tr>\n";
  }
  return out + "</tbody>\n</table>\n";
}

// The class names used here are repeated as literals in the functions of this file, so a rename
// has to be made on both sides.
constexpr std::string_view kStyle = R"(<style>
body{font-family:sans-serif;margin:24px;color:#222;background:#fafafa}
h1{font-size:22px}h2{font-size:17px;margin-top:28px}
.summary{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));gap:8px}
.summary div{background:#fff;border:1px solid #ddd;padding:8px}
.summary span{display:block;color:#666;font-size:12px}.summary b{font-size:18px}
svg{background:#fff;border:1px solid #ddd}.ax{font-size:11px;fill:#555}
.legend{list-style:none;padding:0;font-size:12px}.legend li{margin:2px 0}
.legend span{display:inline-block;width:12px;height:12px;margin-right:6px;vertical-align:middle}
.hists{display:flex;flex-wrap:wrap;gap:12px}.hists figure{margin:0}
.hists figcaption{font-size:12px;max-width:440px;overflow-wrap:anywhere}
table{border-collapse:collapse;background:#fff;font-size:12px}
th,td{border:1px solid #ddd;padding:3px 6px;vertical-align:top}
th{background:#eee;cursor:pointer;user-select:none}td.n{text-align:right}
td.d{font-family:monospace;max-width:520px;overflow-wrap:anywhere}
</style>
)";

// Sorts a table by the clicked column: by the cells' data-v numbers where there are
// some, else by their text; a second click reverses the order.
constexpr std::string_view kScript = R"(<script>
document.querySelectorAll('table.sortable th').forEach(function (th, col) {
  th.addEventListener('click', function () {
    var body = th.closest('table').tBodies[0], rows = Array.from(body.rows);
    var up = th.dataset.dir !== 'up'; th.dataset.dir = up ? 'up' : 'down';
    rows.sort(function (a, b) {
      var x = a.cells[col], y = b.cells[col], d;
      if (x.dataset.v !== undefined) d = parseFloat(x.dataset.v) - parseFloat(y.dataset.v);
      else d = x.textContent.localeCompare(y.textContent);
      return up ? d : -d;
    });
    rows.forEach(function (r) { body.appendChild(r); });
  });
});
</script>
)";

}  // namespace

// Works on single bytes and replaces ASCII characters only, so multi-byte UTF-8 text passes
// through unchanged. Escaping twice would show the entities themselves: "&lt;" would turn into
// "&amp;lt;".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderHtml(const Report& r) {
  // The slot width in seconds, the divisor that turns counts into rates.
  const double step = std::chrono::duration<double>(r.GridWidth).count();
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>qv-inspect query report</title>\n";
  out += kStyle;
  out += "</head>\n<body>\n<h1>Query report</h1>\n";
  out += summaryHtml(r.Totals);

  const auto ticks = timeTicks(r.Overall.size(), r.GridWidth);
  Line qps{"queries per second", kColours[0], {}};
  Line errors{"errors", kColours[1], {}};
  for (const auto& b : r.Overall) {
    // A count per slot becomes a rate: 50 queries in a slot of 2 s are 25 per second. The errors
    // below stay plain counts per slot.
    qps.Values.push_back(step > 0 ? static_cast<double>(b.Count) / step : 0);
    errors.Values.push_back(static_cast<double>(b.Errors));
  }
  out += fmt::format("<h2>Queries per second</h2>\n<p class=\"ax\">buckets of {} ms from {}</p>\n",
                     Millis(r.GridWidth), mongo::EventTimeText(r.GridOrigin));
  out += chart({qps}, ticks, "queries/s", false);

  std::vector<Line> latency;
  for (const auto& row : r.Rows) {
    // Rows without a series are passed over, as are those that come after the last colour is
    // taken.
    if (row.Series.empty() || latency.size() == kColours.size()) continue;
    Line l{rowName(r, row), kColours[latency.size()], {}};
    // A bucket without queries of this group repeats the last mean, so the line does not
    // dive to zero between two queries.
    double last = 0;
    for (const auto& b : row.Series) {
      // Nanoseconds to milliseconds, then the mean: 6,000,000 ns over 3 queries give 2 ms. Slots
      // before the first query of the group stay at 0.
      if (b.Count) last = static_cast<double>(b.Total.count()) / 1e6 / static_cast<double>(b.Count);
      l.Values.push_back(last);
    }
    // Brings the line to the length of the overall series, so that its slots match the shared time
    // labels; slots added at the end repeat the last mean.
    l.Values.resize(r.Overall.size(), last);
    latency.push_back(std::move(l));
  }
  out += "<h2>Latency over time (mean per bucket) of the top groups</h2>\n";
  out += chart(latency, ticks, "ms", false) + legend(latency);

  out += "<h2>Errors over time</h2>\n";
  out += chart({errors}, ticks, "errors", true);

  out += "<h2>Latency histograms of the top groups</h2>\n<div class=\"hists\">\n";
  Ticks histTicks;
  // Labels every third bucket to keep the text from overlapping. Bound i is the upper limit of
  // bucket i, so the label under a bar is the longest duration it counts, as in "5ms" for a bound
  // of 5000.
  for (std::size_t i = 3; i < kHistogramBoundsUs.size(); i += 3) {
    const auto us = kHistogramBoundsUs[i];
    histTicks.emplace_back(i, us >= 1'000'000 ? fmt::format("{}s", us / 1'000'000)
                              : us >= 1000    ? fmt::format("{}ms", us / 1000)
                                              : fmt::format("{}µs", us));
  }
  for (std::size_t i = 0; i < latency.size(); ++i) {
    // The line at index i belongs to the row at index i only while the rows with a series stand at
    // the front of Rows without a gap, as Aggregation::Build lays them out. Otherwise a histogram
    // would get the colour of another group.
    const Row& row = r.Rows[i];
    Line h{rowName(r, row), latency[i].Colour, {}};
    for (auto c : row.Latency) h.Values.push_back(static_cast<double>(c));
    out += fmt::format("<figure><figcaption>{}</figcaption>\n", HtmlEscape(Cut(h.Name, 160)));
    // Each histogram has a scale of its own, so bar heights compare within one figure, not between
    // figures.
    out += chart({h}, histTicks, "queries", true, 440) + "</figure>\n";
  }
  out += "</div>\n";

  // Shows the listed rows next to the number of all groups, since the report may have been cut to
  // the first few.
  out += fmt::format("<h2>Groups by {} ({} of {}, by {})</h2>\n", GroupByName(r.Groups),
                     r.Rows.size(), r.GroupCount, SortKeyName(r.Sort));
  out += tableHtml(r);
  // The script looks for the headings as soon as it runs, so it has to follow the table.
  out += kScript;
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace qv::report
