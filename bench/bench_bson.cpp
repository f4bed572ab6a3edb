// Cost of the per-query work on a typical OP_MSG find body (a real driver's 228-byte
// find with session and cluster time): decoding, the digest, the query id and the
// sample text. Reported per call: time, and heap allocations as the "allocs" counter.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "alloc_counter.h"
#include "core/log.h"
#include "bson/json.h"
#include "bson/reader.h"
#include "mongo/sample_text.h"
#include "mongo/digest_query.h"
#include "mongo/digest_query_id.h"

namespace {

// The first document of the driver-encoded test documents is the find command.
std::string findBody() {
  std::ifstream f(std::string(QV_FIXTURES_DIR) + "/../unit/bson/testdata/driver_docs.bson",
                  std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (all.size() < 4) return {};
  const auto len = static_cast<std::size_t>(static_cast<unsigned char>(all[0]) |
                                            static_cast<unsigned char>(all[1]) << 8);
  return all.substr(0, len);
}

const std::string& body() {
  static const std::string b = findBody();
  return b;
}

qv::bson::D decoded() {
  qv::bson::D d;
  (void)qv::bson::Unmarshal(body(), d);
  return d;
}

template <typename F>
void perCall(benchmark::State& state, F&& f) {
  if (body().empty()) {
    state.SkipWithError("driver_docs.bson not found");
    return;
  }
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) f();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(qv::bench::Allocations() - before) /
                         static_cast<double>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(body().size());
}

void BM_DecodeFindBody(benchmark::State& state) {
  perCall(state, [] {
    qv::bson::D d;
    benchmark::DoNotOptimize(qv::bson::Unmarshal(body(), d));
  });
}
BENCHMARK(BM_DecodeFindBody);

void BM_DecodeFindBodyRaw(benchmark::State& state) {
  perCall(state, [] {
    qv::bson::RawD d;
    benchmark::DoNotOptimize(qv::bson::Unmarshal(body(), d));
  });
}
BENCHMARK(BM_DecodeFindBodyRaw);

void BM_DigestFindBody(benchmark::State& state) {
  const qv::bson::D d = decoded();
  perCall(state, [&] { benchmark::DoNotOptimize(qv::mongo::getQueryFromDoc(&d, false)); });
}
BENCHMARK(BM_DigestFindBody);

void BM_QueryId(benchmark::State& state) {
  const qv::bson::D d = decoded();
  const std::string digest = qv::mongo::getQueryFromDoc(&d, false).Query;
  perCall(state, [&] { benchmark::DoNotOptimize(qv::mongo::QueryId(digest)); });
}
BENCHMARK(BM_QueryId);

// Decode, digest and id together: what the decoder spends on every OP_MSG find.
void BM_DecodeDigestAndId(benchmark::State& state) {
  perCall(state, [] {
    qv::bson::D d;
    (void)qv::bson::Unmarshal(body(), d);
    auto q = qv::mongo::getQueryFromDoc(&d, false);
    benchmark::DoNotOptimize(qv::mongo::QueryId(q.Query));
  });
}
BENCHMARK(BM_DecodeDigestAndId);

void BM_SampleText(benchmark::State& state) {
  qv::mongo::BsonStringer s{.BsonD = decoded(), .Collection = "users", .Find = true};
  perCall(state, [&] { benchmark::DoNotOptimize(s.String()); });
}
BENCHMARK(BM_SampleText);

void BM_SampleTextFromBytes(benchmark::State& state) {
  qv::mongo::BsonStringer s{.BsonBin = body(), .Collection = "users", .Find = true};
  perCall(state, [&] { benchmark::DoNotOptimize(s.String()); });
}
BENCHMARK(BM_SampleTextFromBytes);

}  // namespace

BENCHMARK_MAIN();
