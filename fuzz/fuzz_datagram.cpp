// Feeds arbitrary metric names, values and type letters through both aggregator senders and
// reads every datagram back: each must decode, stay within its size limit, and carry
// exactly the observations whose names the wire accepts, in order, with the same values.
// The raw binary encoder is also run on names of any bytes and any buffer size.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/log.h"
#include "output/aggregator_client.h"
#include "output/aggregator_sender.h"
#include "output/binary_decoder.h"
#include "output/binary_sender.h"
#include "output/text_sender.h"

namespace {

using namespace qv;
using namespace qv::aggregator;

// Keeps a copy of each write as its own datagram. The span handed to Write is only a view, and the
// checks run after the sender has returned.
class recorder : public Client {
 public:
  std::vector<std::string> datagrams;
  std::string Addr() const override { return "fuzz"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const char> d) override {
    datagrams.emplace_back(d.data(), d.size());
    return d.size();
  }
};

// Consumes the input front to back and never runs past it: a short read takes what is left. With
// one byte 0x05 left, take<uint16_t>() copies that byte over a zeroed value and leaves n at 0;
// further reads give zeros and empty strings.
struct reader {
  const uint8_t* p;
  std::size_t n;
  template <typename T>
  T take() {
    T v{};
    std::size_t k = std::min(n, sizeof(T));
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  std::string bytes(std::size_t k) {
    k = std::min(k, n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

// Compares bits, so 0.0 and -0.0 differ, while any two NaNs count as equal whatever their payload.
bool sameValue(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

double parseValue(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  double v = 0;
  // In fixed form parsing stops at an exponent: for "1e5" r.ptr is left at the 'e', so the check
  // that the whole text was used fails.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  check(r.ec == std::errc() && r.ptr == text.data() + text.size(), "value text reads back");
  check(text.find_first_of("eE") == std::string_view::npos, "no exponent");
  return v;
}

// One line: [HOST ]NAME VALUE TYPE, as the aggregator reads it.
Observation parseLine(std::string_view line) {
  std::vector<std::string_view> f;
  for (std::size_t start = 0;;) {
    std::size_t sp = line.find(' ', start);
    // On the last field sp is npos, and substr cuts the oversized length to the end of the line.
    // Two spaces in a row give an empty field, which the field count then notices.
    f.push_back(line.substr(start, sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  check(f.size() == 3 || f.size() == 4, "three or four fields");
  Observation o;
  // The host is optional, and a written host of 0 is refused. Once it is erased, name, value and
  // type sit at f[0] to f[2] in both forms.
  if (f.size() == 4) {
    auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.Host);
    check(r.ec == std::errc() && r.ptr == f[0].data() + f[0].size() && o.Host != 0, "host id");
    f.erase(f.begin());
  }
  o.Name = std::string(f[0]);
  check(f[2].size() == 1, "one type letter");
  o.Type = f[2][0];
  std::string_view value = f[1];
  if (o.Type == 't') {
    check(value.size() > 2 && value.ends_with("us"), "us suffix");
    value.remove_suffix(2);
  }
  o.Value = parseValue(value);
  return o;
}

void expectSame(const std::vector<Observation>& got, const std::vector<Observation>& want,
                bool microseconds) {
  check(got.size() == want.size(), "same number of observations");
  for (std::size_t i = 0; i < got.size(); ++i) {
    check(got[i].Name == want[i].Name, "same name");
    check(got[i].Type == want[i].Type, "same type");
    check(got[i].Host == want[i].Host, "same host");
    // The text form carries 't' values divided by 1000: a wanted 1500 must read back as exactly
    // 1.5.
    double v = microseconds && want[i].Type == 't' ? want[i].Value / 1000 : want[i].Value;
    check(sameValue(got[i].Value, v), "same value");
  }
}

// Runs one sender over a single sample on this thread. The queue has room for that sample before
// anyone receives, and it is closed first so that the sender finds the end of its input and
// returns.
template <typename Run>
std::vector<std::string> runSender(const Sample& s, Run run) {
  recorder client;
  Chan<Sample> q(1);
  q.send(s);
  q.close();
  run(client, q);
  return client.datagrams;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  reader in{data, size};
  // Braced initialisers are evaluated left to right, so the bytes are used in a fixed order: a
  // flag, eight host bytes only if the flag is odd, then four for the time.
  Sample s{.Host = in.take<uint8_t>() & 1 ? in.take<uint64_t>() : 0,
           .Timestamp = {in.take<uint32_t>()}};
  std::size_t capacity = in.take<uint16_t>() % 700;
  const bool named = in.take<uint8_t>() & 1;
  std::vector<Observation> raw;
  // Ends because each round takes at least one byte while any are left.
  while (in.n > 0) {
    std::size_t len = in.take<uint16_t>() % 320;
    std::string name = in.bytes(len);
    double value = std::bit_cast<double>(in.take<uint64_t>());
    char type = "cdgt"[in.take<uint8_t>() % 4];
    // Keeps every entry in input order, repeated names included. It has to copy the name before
    // Set moves it away.
    raw.push_back(
        {.Host = s.Host, .Name = name, .Value = value, .Type = type, .Timestamp = s.Timestamp});
    s.Set(std::move(name), value, type);
  }

  // The raw encoder on any names and any buffer size.
  std::vector<char> buf(capacity);
  BinEncoded enc = encodeObservationsBinbuf(raw, buf);
  // The encoder may take only the first enc.Count observations, so just that prefix is compared;
  // with a count of 0 there is nothing to decode.
  if (enc.Count > 0) {
    check(enc.Length <= capacity, "datagram within the buffer");
    auto back = DecodeObservationsBinbuf(std::span<const char>(buf.data(), enc.Length));
    check(back.has_value(), "encoded datagram decodes");
    expectSame(*back, std::vector<Observation>(raw.begin(), raw.begin() + enc.Count), false);
  }

  // What the senders should put on the wire: the sample with the sender's own count,
  // without the names the wire cannot carry.
  const std::string agent = named ? "qv-docdb-query" : "";
  // Works on a copy because s itself is sent twice below. The count is added before the filter, so
  // AddMetricsSent sees the sample with the unfit names still in it.
  Sample withN = s;
  AddMetricsSent(withN, agent.empty() ? "" : MetricsSentName(agent));
  std::vector<Observation> want = Flatten(Sample(withN));
  std::erase_if(want, [](const Observation& o) { return !IsWireMetricName(o.Name); });

  std::vector<Observation> gotText;
  for (const auto& d :
       runSender(s, [&](Client&c, Chan<Sample>&q) { runTextSender(c, q, nullptr, agent); })) {
    check(!d.empty(), "no empty text datagram");
    std::string_view rest = d;
    // Without this a final newline would yield an empty last line, which parseLine rejects.
    if (rest.back() == '\n') rest.remove_suffix(1);
    for (std::size_t start = 0;;) {
      std::size_t nl = rest.find('\n', start);
      gotText.push_back(parseLine(rest.substr(start, nl - start)));
      // A text line holds no time, so the sample's is filled in; expectSame does not compare it.
      gotText.back().Timestamp = s.Timestamp;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  expectSame(gotText, want, true);

  // The length limit applies to the binary form only, so want is narrowed after the text
  // comparison.
  std::erase_if(want, [](const Observation& o) { return o.Name.size() > kGobMaxNameLength; });
  std::vector<Observation> gotBin;
  for (const auto& d : runSender(s, [&](Client&c, Chan<Sample>&q) {
         sendGobsToAggregatorPacket(c, q, nullptr, agent);
       })) {
    check(d.size() <= kGobDatagramSize, "binary datagram within 508 bytes");
    auto obs = DecodeObservationsBinbuf(std::span<const char>(d.data(), d.size()));
    check(obs.has_value(), "binary datagram decodes");
    // Joining the datagrams before comparing also shows observations lost, repeated or reordered
    // where one datagram ends and the next begins.
    gotBin.insert(gotBin.end(), obs->begin(), obs->end());
  }
  expectSame(gotBin, want, false);
  return 0;
}
