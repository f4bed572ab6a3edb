/*
 * Turns query events into digest announcements, filter verdicts and text samples. SampleStats
 * takes runs off the event queue and feeds them to one Sampler, whose process step registers the
 * digest first, then asks the filter chain, and builds a sample only when the verdict wants one.
 * Status codes raised during ProcessRun are tallied and sent as one batch at its end, while
 * Process sends each at once. The tallies are plain members without a lock, so a Sampler must be
 * used by one thread at a time.
 */
#include "sampling/sample_stats.h"

#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/strconv.h"
#include "pipeline/fanout.h"

namespace qv::sampling {

using namespace std::string_view_literals;

// The chain is built from settings_, as the parameter has been moved from by then; this relies on
// settings_ being declared before chain_.
Sampler::Sampler(SampleStatsSettings settings, DigestQueue* digests, SamplesChan* samples,
                 StatusChan* status)
    : settings_(std::move(settings)),
      chain_(BuildFilterChain(settings_.Chain, settings_.Options)),
      digests_(digests),
      samples_(samples),
      status_(status) {
  if (!settings_.Now) settings_.Now = [] { return Clock::now(); };
}

void Sampler::sendStatus(int code) {
  if (!status_) return;
  if (collecting_) {
    // The code is used as an index unchecked, so a new status must also raise kSampleStatusCount.
    ++runCounts_[static_cast<std::size_t>(code)];
  } else {
    status_->send(StatusCount{code, 1});
  }
}

void Sampler::ProcessRun(const std::vector<QueryEventPtr>& run) {
  collecting_ = true;
  const Clock::time_point now = settings_.Now();
  for (const QueryEventPtr& e : run)
    if (e) process(*e, now);
  collecting_ = false;
  if (!status_) return;
  pendingStatus_.clear();
  // A run with three samples sent and one new digest yields the two entries {0, 3} and {6, 1}.
  // Each tally is zeroed here, ready for the next run.
  for (int code = 0; code < kSampleStatusCount; ++code) {
    uint32_t& n = runCounts_[static_cast<std::size_t>(code)];
    if (n != 0) pendingStatus_.push_back(StatusCount{code, n});
    n = 0;
  }
  if (!pendingStatus_.empty()) status_->sendBatch(pendingStatus_);
}

void Sampler::registerDigest(const QueryEvent& e) {
  if (!digests_ || settings_.DryRun) return;
  // A digest already announced needs neither its text nor a record.
  const uint64_t id = e.QueryID();
  // Id 0 cannot take this short cut and goes on to the digest text.
  if (id != 0 && digests_->Touch(id)) return;
  std::string digest = e.Digest();
  if (digest.empty()) return;
  // The digest is moved into the queue below, so the log row needs its own copy, made only when
  // there is a log.
  const std::string logged = settings_.Log ? digest : std::string();
  const int st = digests_->QueueQueryDigest(id, 0, "", std::move(digest), {});
  switch (st) {
    case kQueueQueued:
      sendStatus(kDigestSent);
      if (settings_.Log) {
        if (auto w = settings_.Log->Write(e.Timestamp(), id, logged, e.Text()); !w)
          log::Debugf("Couldn't log query {}", id);
      }
      break;
    case kQueueKnown:
      break;
    case kQueueFull:
      sendStatus(kDigestDiscarded);
      break;
    default:
      log::Debugln("Unknown status queueing digest:", st);
  }
}

void Sampler::sample(const QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  std::string text = e.Text();
  const std::size_t len = text.size();
  const bool important = r.Important();
  // A negative limit is raised to 0 before the cast; -1 would otherwise become a huge size and
  // nothing would be cut. With the defaults a 5000-byte text is cut to 4096 bytes, but kept whole
  // when the event is important.
  const auto limit = static_cast<std::size_t>(std::max<int64_t>(
      important ? settings_.MaxImportantSampleLength : settings_.MaxSampleLength, 0));
  bool truncated = settings_.TruncatedDigestIsLong && e.DigestIsTruncated();
  if (len > limit) {
    text.resize(limit);
    truncated = true;
    if (important) {
      log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id,
                  e.Action());
    } else {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id,
                  e.Action());
    }
  } else if (log::Enabled(log::DEBUG)) {
    log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", id,
                e.Action(), strconv::Quote(e.Database()), len, e.Warnings() != 0,
                !e.Error().empty(), e.Tags().size());
  }

  auto s = std::make_shared<QuerySample>();
  s->Query = id;
  s->Database = e.Database();
  s->User = e.User();
  s->Origin = e.Origin();
  s->ApplicationName = e.ApplicationName();
  s->Host = settings_.HostID;
  s->Ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  s->Latency = DurationSeconds(e.Duration());
  s->Text = std::move(text);
  s->Truncated = truncated;
  s->SampleError = e.Error();
  s->SampleWarnings = e.Warnings();
  s->TextEmptyReason = e.TextEmptyReason();
  s->ConnectionId = e.ConnectionId();
  s->Internal = e.Internal();

  // A sample that the queue does not accept is given up and counted, not retried.
  if (samples_->trySend(std::move(s))) {
    sendStatus(kSampleSent);
  } else {
    log::Debugf("unable to send sample for {:016x}/{}", id, e.Action());
    sendStatus(kSampleFailedSend);
  }
}

void Sampler::Process(const QueryEvent& e) {
  process(e, settings_.Now());
}

void Sampler::process(const QueryEvent& e, Clock::time_point now) {
  if (e.IsBlacklisted()) return;
  registerDigest(e);
  if (!samples_) return;

  // Events with this application name are never shown to the chain. Their digest has already been
  // registered above, and they count as dropped.
  const Result r = std::string_view(e.ApplicationName()) == "NQM"sv ? Result(Result::DROP)
                                                                    : chain_.Check(now, e);
  // The codes do not exclude one another: an important audit that is also dropped gives three.
  if (r.Important()) sendStatus(kSampleImportant);
  if (r.Audit()) sendStatus(kSampleAudit);
  if (r.RateLimited()) sendStatus(kSampleRateLimited);
  if (r.Drop()) {
    sendStatus(kSampleDropped);
    return;
  }
  // An event without a query id is never sampled, even when the verdict asks for it.
  if (r.Sample() && e.QueryID() != 0) sample(e, r);
}

void SampleStats(QueryEventChan& events, DigestQueue* digests, SamplesChan* samples,
                 StatusChan* status, SampleStatsSettings settings) {
  Sampler sampler(std::move(settings), digests, samples, status);
  std::vector<QueryEventPtr> run;
  // A whole run of the fan-out at a time: the status codes of a run go to the tracking
  // task in one hand-over.
  while (events.recvBatch(run, pipeline::kFanOutRun) == RecvStatus::Ok) {
    sampler.ProcessRun(run);
    // Lets go of the events before waiting for the next run, while the vector keeps its capacity.
    run.clear();
  }
}

}  // namespace qv::sampling
