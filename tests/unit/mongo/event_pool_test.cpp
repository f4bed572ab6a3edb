#include "mongo/event_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/chan.h"

namespace qv::mongo {
namespace {

// Every field an operation processor or a consumer can set, to values a new event lacks.
void fillEverything(MongoQueryEvent& e) {
  e.query = 42;
  e.database = "a-database-name-longer-than-inline";
  e.collection = "coll";
  e.origin = "10.1.2.3:45678";
  e.user = "bob";
  e.action = "query";
  e.verb = "find";
  e.digest = "coll.find(filter:{a:?, b:{$in:[?]}}, limit:?)";
  e.errors = "11000";
  e.tags = {{"app", "web"}};
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  e.duration = std::chrono::milliseconds(3);
  e.warnings = 1;
  e.flags = 7;
  e.truncated = true;
  e.itsAfind = true;
  e.awaitable = true;
  e.textEmptyReason = "payload-too-long";
  e.FillSource([](BsonStringer& s) {
    s.BsonBin = std::string("\x05\0\0\0\0", 5);
    s.Collection = "coll";
    s.Wrapped = "count";
    s.Find = true;
  });
  (void)e.Text();  // renders (to nothing) and marks the text done
}

// What a consumer reads of an event, as one comparable record.
struct Seen {
  std::uint64_t query;
  std::string database, collection, origin, user, action, verb, digest, errors;
  std::vector<Tag> tags;
  std::chrono::system_clock::time_point timestamp;
  std::chrono::nanoseconds duration;
  std::uint32_t warnings;
  std::uint16_t flags;
  bool truncated, itsAfind, awaitable, hasSource, textIsEmpty;
  std::string textEmptyReason, text;
  std::map<std::string, std::string> internal;
  bool operator==(const Seen&) const = default;
};

Seen seen(const MongoQueryEvent& e) {
  return Seen{e.query,     e.database,  e.collection,  e.origin,        e.user,
              e.action,    e.verb,      e.digest,      e.errors,        e.tags,
              e.timestamp, e.duration,  e.warnings,    e.flags,         e.truncated,
              e.itsAfind,  e.awaitable, e.HasSource(), e.TextIsEmpty(), e.textEmptyReason,
              e.Text(),    e.Internal()};
}

TEST(EventPool, AReusedEventReadsAsANewOne) {
  EventPool pool;
  MongoQueryEvent* first = nullptr;
  {
    auto e = pool.Take();
    first = e.get();
    fillEverything(*e);
  }
  EXPECT_EQ(pool.Idle(), 1u);
  auto again = pool.Take();
  ASSERT_EQ(again.get(), first) << "the event let go of is handed out again";
  EXPECT_EQ(pool.Idle(), 0u);
  const MongoQueryEvent fresh;
  EXPECT_TRUE(seen(*again) == seen(fresh));

  // And, taken once more, it renders a text anew from a new source.
  again.reset();
  again = pool.Take();
  ASSERT_EQ(again.get(), first);
  const BsonStringer source{.BsonBin = std::string("\x17\0\0\0\x10"
                                                   "count\0\x01\0\0\0\x10"
                                                   "a\0\x02\0\0\0\0",
                                                   23),
                            .Collection = "c"};
  again->FillSource([&](BsonStringer& s) { s = source; });
  EXPECT_EQ(again->Text(), source.String());
  EXPECT_NE(again->Text(), "");
}

TEST(EventPool, KeepsABoundedNumberOfSmallEvents) {
  EventPool pool(2);
  {
    std::vector<std::shared_ptr<MongoQueryEvent>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool.Take());
    held[0]->digest.assign(kKeptEventBytes + 1, 'x');  // too large to keep
  }
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(EventPool, EventsMayOutliveThePool) {
  std::shared_ptr<MongoQueryEvent> e;
  {
    EventPool pool;
    e = pool.Take();
    e->digest = "kept past the pool";
  }
  EXPECT_EQ(e->digest, "kept past the pool");
  e.reset();  // returns it to the pool's state, which then goes (ASan: no leak)
}

// As in the agent: the decoder takes events on its thread, two consumers read them and
// the last one lets go on its own thread.
TEST(ConcurrencyEventPool, EventsTakenOnOneThreadAreLetGoOnOthers) {
  constexpr int kEvents = 20000;
  EventPool pool(64);
  Chan<std::shared_ptr<const MongoQueryEvent>> toA(16), toB(16);
  std::uint64_t sumA = 0, sumB = 0;
  std::thread a([&] {
    while (auto e = toA.recv()) sumA += (*e)->query + (*e)->digest.size();
  });
  std::thread b([&] {
    while (auto e = toB.recv()) sumB += (*e)->query + (*e)->digest.size();
  });
  std::uint64_t want = 0;
  for (int i = 0; i < kEvents; ++i) {
    auto e = pool.Take();
    EXPECT_EQ(e->query, 0u);
    EXPECT_TRUE(e->digest.empty());
    e->query = static_cast<std::uint64_t>(i);
    e->digest = "db.c.find(filter:{a:?})";
    want += e->query + e->digest.size();
    toA.send(e);
    toB.send(std::move(e));
  }
  toA.close();
  toB.close();
  a.join();
  b.join();
  EXPECT_EQ(sumA, want);
  EXPECT_EQ(sumB, want);
  EXPECT_LE(pool.Idle(), 64u);
}

}  // namespace
}  // namespace qv::mongo
