/*
 * Gathers tag records into batches and sends them to the API from a separate thread. ProcessTags
 * runs the loop: each record goes to Add, which checks its name, the room in the batch and the
 * sketch, and each tick goes to Tick, which hands over a batch once it is due. A single token in a
 * one-slot channel is the right to send; it is taken before a batch leaves and put back when the
 * send is over. The sender thread uses only its own records, api_ and the token, so the batch and
 * counters need no lock.
 */
#include "sampling/process_tags.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <random>

#include "core/log.h"
#include "sampling/crc64.h"

namespace qv::sampling {

namespace {
constexpr std::size_t kTagRun = 256;
}  // namespace

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for {} queries", queries.size());
}

bool TagLists::Admits(const std::string& name) const {
  if (!Allow.empty()) return Allow.contains(name);
  return !Deny.contains(name);
}

void SendTags(const std::vector<api::Query>& queries, const ApiSinks& api) {
  if (!api.BulkCreate) return;
  auto r = api.BulkCreate(queries);
  if (!r) {
    log::Warn("can't update tags:", r.error());
  } else if (r->StatusCode != 200) {
    log::Warn("can't update tags: HTTP", r->StatusCode);
  }
}

// The prefix and the sketch read settings_, not the parameter, which has been moved from by then;
// settings_ must stay declared before both.
TagProcessor::TagProcessor(ProcessTagsSettings settings, ApiSinks api, ResultReporter* reporter)
    : settings_(std::move(settings)),
      api_(std::move(api)),
      reporter_(reporter),
      prefix_("agents." + ScrubMetricNameComponent(settings_.AgentName) + ".querytag."),
      sketch_(static_cast<uint64_t>(std::max<int64_t>(settings_.MaxTagSlots, 1))) {
  if (!settings_.Now) settings_.Now = [] { return std::chrono::system_clock::now(); };
  if (!settings_.Uniform) {
    auto gen = std::make_shared<std::mt19937_64>(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    settings_.Uniform = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
  nextSend_ = settings_.Now() + std::chrono::seconds(60);
  // The token starts out available; without it no batch could ever leave.
  token_.send(1);
}

TagProcessor::~TagProcessor() {
  // Destroying a joinable std::thread terminates the process, and the sender still uses members of
  // this object.
  if (sender_.joinable()) sender_.join();
}

void TagProcessor::Add(const pipeline::QueryTag& t) {
  const recordPlace& place = placeOf(t);
  if (!place.admitted) return;
  // Tested before the sketch is updated, so a discarded record is not marked as seen and can be
  // added when it comes again.
  if (pending_ >= limit_) {
    ++discarded_;
    return;
  }
  switch (sketch_.Update(place.slot)) {
    case kDefinitelySeen:
      ++definitely_;
      return;
    // An uncertain answer still joins the batch: a repeated tag is accepted rather than a new one
    // lost.
    case kPerhapsSeen:
      ++perhaps_;
      break;
    case kNeverSeen:
      ++never_;
      break;
  }
  batch_[t.Query].push_back(t);
  ++pending_;
}

// The reference may point to unkept_, which the next such record overwrites, so use it before
// calling again. The slot is computed for admitted names only; check admitted before reading it.
const TagProcessor::recordPlace& TagProcessor::placeOf(const pipeline::QueryTag& t) {
  if (const recordPlace* kept = places_.Find(t)) return *kept;
  recordPlace* slot = places_.Put(t);
  recordPlace& place = slot != nullptr ? *slot : unkept_;
  place.admitted = settings_.Lists.Admits(t.Key);
  if (place.admitted) {
    key_.clear();
    fmt::format_to(std::back_inserter(key_), FMT_COMPILE("{}:{}:{}"), t.Query, t.Key, t.Value);
    place.slot = sketch_.SlotOfCrc(Crc64(key_));
  }
  return place;
}

void TagProcessor::startSend(std::vector<api::Query> records) {
  if (sender_.joinable()) sender_.join();  // it has given the token back already
  sender_ = std::thread([this, records = std::move(records)] {
    SendTags(records, api_);
    // Comes after the request, so whoever receives the token knows that the send is over.
    token_.send(1);
  });
}

std::vector<api::Query> TagProcessor::takeBatch() {
  std::vector<api::Query> records;
  for (auto& [id, tags] : batch_) {
    if (id == 0) continue;
    api::Query q;
    q.Id = id;
    // Values are grouped by name: for one query, env=a and env=b become a single Tags entry "env"
    // holding both.
    for (auto& tag : tags) q.Tags[tag.Key].push_back(std::move(tag.Value));
    records.push_back(std::move(q));
  }
  batch_.clear();
  pending_ = 0;
  if (reporter_) reporter_->Report(records);
  return records;
}

void TagProcessor::FinalFlush() {
  if (batch_.empty()) return;
  // Taking the token first keeps this send from overlapping the sender thread; the batch then goes
  // out on the calling thread and is finished on return.
  token_.recv();  // a send in flight finishes first
  if (sender_.joinable()) sender_.join();
  std::vector<api::Query> records = takeBatch();
  if (api_.BulkCreate && !settings_.DryRun && !records.empty()) SendTags(records, api_);
  token_.send(1);
}

Sample TagProcessor::Tick(TickTime t) {
  Sample s;
  const auto now = settings_.Now();
  if (now > nextSend_ && !batch_.empty()) {
    int token = 0;
    if (token_.tryRecv(token) != RecvStatus::Ok) {
      // nextSend_ stays as it is, so the batch is tried again at the next tick and can fill up to
      // limit_ meanwhile.
      sendWait_ = true;
    } else {
      const double r = settings_.Uniform();
      // A draw of 0 gives 54 seconds, 0.5 gives 60, and the upper end stays below 66.
      nextSend_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(60.0 * (0.9 + r / 5)));
      // Grows by 45 with each batch taken, from 300 to 3000 after 60 batches.
      if (limit_ < kTagBatchMax) limit_ += kTagBatchStep;
      // Must precede takeBatch, which resets pending_ to 0.
      s.Set(prefix_ + "new.tput", static_cast<double>(pending_), kTypeGauge);
      std::vector<api::Query> records = takeBatch();
      if (api_.BulkCreate && !settings_.DryRun && !records.empty()) {
        startSend(std::move(records));
      } else {
        // No thread was started to return the token, so without this every later batch would wait
        // for ever.
        token_.send(1);
      }
    }
  }
  // Resets the counter after reading it, so each gauge covers the time since the previous tick; a
  // zero count adds no point.
  auto gauge = [&](const char* name, uint64_t& v) {
    if (v != 0) s.Set(prefix_ + name, static_cast<double>(v), kTypeGauge);
    v = 0;
  };
  gauge("sketch.definitely_seen.tput", definitely_);
  gauge("sketch.perhaps_seen.tput", perhaps_);
  gauge("sketch.never_seen.tput", never_);
  gauge("discarded.tput", discarded_);
  if (sendWait_) s.Set(prefix_ + "send_wait.tput", 1, kTypeGauge);
  sendWait_ = false;
  if (!s.Points.empty()) {
    s.Host = settings_.HostID;
    s.Timestamp = Ts::FromTime(t);
  }
  return s;
}

void ProcessTags(pipeline::QueryTagChan& tags, Chan<TickTime>& ticks, ApiSinks api,
                 ResultReporter* reporter, Chan<Sample>* metricSamples,
                 ProcessTagsSettings settings) {
  TagProcessor p(std::move(settings), std::move(api), reporter);
  bool done = false;
  Select sel;
  std::vector<pipeline::QueryTag> run;
  sel.recv(tags, [&](std::optional<pipeline::QueryTag> t) {
    if (!t) {
      done = true;
      return;
    }
    p.Add(*t);
    // The metrics task queues a few records per event: take what else is waiting in one
    // hand-over rather than one wake-up each.
    run.clear();
    if (tags.tryRecvBatch(run, kTagRun) == RecvStatus::Ok)
      for (const pipeline::QueryTag& more : run) p.Add(more);
  });
  // A closed tick queue ends the loop just as a closed tag queue does; waiting records are drained
  // after it.
  sel.recv(ticks, [&](std::optional<TickTime> t) {
    if (!t) {
      done = true;
      return;
    }
    Sample s = p.Tick(*t);
    if (metricSamples && !s.Points.empty()) metricSamples->send(std::move(s));
  });
  while (!done) sel.wait();
  // What the metrics task queued last and what waits for the next interval still goes
  // out: otherwise every tag seen in the final minute would be lost at shutdown.
  pipeline::QueryTag t;
  while (tags.tryRecv(t) == RecvStatus::Ok) p.Add(t);
  p.FinalFlush();
}

}  // namespace qv::sampling
