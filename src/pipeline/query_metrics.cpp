/*
 * Counts query events into families and turns them into one sample per tick. SampleMetrics runs
 * the loop: event runs go to count(), which resolves the event's names to families, collects
 * pointers to them in working_ and finally adds the event's figures to each. Tick writes the
 * families into a sample, and Sweep erases the idle ones. Both working_ and the last-name caches
 * point into the maps, so families are erased only between events. Nothing here takes a lock: the
 * task's loop makes the calls one after another, and the tagging switch is read atomically.
 */
#include "pipeline/query_metrics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "output/origin_tag.h"
#include "pipeline/fanout.h"
#include "platform/liveness.h"

namespace qv::pipeline {

namespace {
using namespace std::chrono_literals;

// A letter's position is the index of its map in actions_, and Tick prints the letter in the
// metric name, so the order must match that array.
constexpr std::array<char, 5> kActionLetters = {'q', 'f', 'e', 'p', 'c'};

// The most events taken from the queue per wake-up: a whole run of the fan-out, so that
// the tag records of a run go to the tag task in one hand-over.
constexpr std::size_t kMetricsRun = kFanOutRun;

// The action set of an action text, by its first letter only; -1 drops the event.
int actionSet(std::string_view action) {
  if (action.empty()) return -1;
  auto it = std::find(kActionLetters.begin(), kActionLetters.end(), action.front());
  // "find" starts with 'f' and gives 1; "insert" matches no letter and gives -1.
  return it == kActionLetters.end() ? -1 : static_cast<int>(it - kActionLetters.begin());
}

bool isExplainMark(const Tag& t) {
  return t.Name == "qvopts" && t.Value == "sampleexplain";
}

// Whole seconds and the remainder are converted apart: 1500000000 ns gives 1 + 500000000 / 1e9 =
// 1.5.
double durationSeconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}
}  // namespace

QueryMetrics::QueryMetrics(MetricsSettings settings, QueryTagChan* tagQueue)
    : settings_(std::move(settings)), tagQueue_(tagQueue), histogram_(NewLatencyHistogram()) {
  // The new flag starts false, which means tagging is on, and taggingEnabled() can then
  // dereference the pointer without a check.
  if (!settings_.DisableTagging) settings_.DisableTagging = std::make_shared<std::atomic<bool>>();
  if (!settings_.Now) settings_.Now = [] { return std::chrono::steady_clock::now(); };
  gate_ = settings_.NewTagGate ? settings_.NewTagGate() : NewTaggedTotalsGate();
  lastQuantile_ = settings_.Now();
  // Tag pairs counted before the first tick are passed to the gate with this second.
  second_ = Ts::Now();
}

// References to unordered_map elements survive a rehash. working_ and the last-name caches rely on
// that while new families are being added.
familyStats& QueryMetrics::findOrCreate(idFamilies& set, uint64_t id) {
  return set.try_emplace(id).first->second;
}

// The transparent hash lets a string_view be looked up directly; a std::string is built only for a
// new name.
familyStats& QueryMetrics::findOrCreate(nameFamilies& set, std::string_view name) {
  if (auto it = set.find(name); it != set.end()) return it->second;
  return set.try_emplace(std::string(name)).first->second;
}

bool QueryMetrics::taggingEnabled() const {
  return !settings_.DisableTagging->load(std::memory_order_relaxed);
}

void QueryMetrics::queueTag(uint64_t id, std::string_view key, std::string_view value) {
  // Without a tag queue nobody reads the records, so they are not built.
  if (!tagQueue_) return;
  // Written in place: no record is built first and moved in.
  QueryTag& t = outgoing_.emplace_back();
  t.Query = id;
  t.Key.assign(key);
  t.Value.assign(value);
}

void QueryMetrics::addTags(uint64_t id, const std::vector<Tag>& tags) {
  bool taken = false;
  for (const Tag& t : tags) {
    Tag key{ScrubMetricNameComponent(t.Name), ScrubMetricNameComponent(t.Value)};
    if (key.Name.empty() || key.Value.empty()) continue;
    // The map copies the key on insertion, so its strings are still there to be moved into the tag
    // record below.
    auto it = tags_.find(key);
    if (it == tags_.end()) it = tags_.try_emplace(key).first;
    working_.push_back(&it->second);
    gate_->AddTag(it->first.Name, it->first.Value, second_);
    if (tagQueue_) outgoing_.push_back(QueryTag{id, std::move(key.Name), std::move(key.Value)});
    taken = true;
  }
  // Pushed once per event, however many tags it has: three usable tags add three entries to
  // working_ and one for the tagged totals.
  if (taken) working_.push_back(&taggedTotals_);
}

void QueryMetrics::sendTags() {
  // A full tag queue loses the records rather than holding up the metrics.
  if (tagQueue_ && !outgoing_.empty()) tagQueue_->trySendBatch(outgoing_);
}

void QueryMetrics::AddEvent(const QueryEvent& e) {
  count(e);
  sendTags();
}

void QueryMetrics::AddRun(std::span<const QueryEventPtr> run) {
  for (const QueryEventPtr& e : run)
    if (e) count(*e);
  sendTags();
}

const QueryMetrics::resolvedName& QueryMetrics::resolved(
    lastName& last, const std::string& raw,
    resolvedName (QueryMetrics::*resolve)(const std::string&)) {
  if (const resolvedName* kept = last.Find(raw)) return *kept;
  return resolveAnew(last, raw, resolve);
}

// Kept out of line so that the usual case above, a name met just before, is small enough
// to be inlined where it is called.
const QueryMetrics::resolvedName& QueryMetrics::resolveAnew(
    lastName& last, const std::string& raw,
    resolvedName (QueryMetrics::*resolve)(const std::string&)) {
  // Put gives null for a name too long to keep. The result then sits in unkept_, which all four
  // sets share, so the returned reference must be used before the next name is resolved.
  resolvedName* slot = last.Put(raw);
  resolvedName& out = slot != nullptr ? *slot : unkept_;
  out = (this->*resolve)(raw);
  return out;
}

// Verbs come with an empty tag, so they count in a family but never queue a record; that is why
// count() can pass them an empty key.
void QueryMetrics::addName(uint64_t id, bool tagging, std::string_view tagKey,
                           const resolvedName& name) {
  if (tagging && !name.tag.empty()) queueTag(id, tagKey, name.tag);
  if (name.family != nullptr) working_.push_back(name.family);
}

QueryMetrics::resolvedName QueryMetrics::database(const std::string& raw) {
  std::string db = raw;
  if (db.empty()) {
    // The placeholder gets a family but no tag record, because out.tag is filled only for real
    // names.
    db = kUnknownDatabase;
  } else if (db != kUnknownDatabase) {
    db = ScrubMetricNameComponent(TrimSpace(db));
    if (db.empty()) db = kUnknownDatabase;
  }
  resolvedName out;
  if (db != kUnknownDatabase) {
    // The tag keeps the real name; only the metric name has its numbers folded, so that
    // per-tenant databases share one family.
    out.tag = db;
    if (settings_.DigestMetrics) db = DigestNumbers(db);
  }
  out.family = &findOrCreate(databases_, db);
  return out;
}

QueryMetrics::resolvedName QueryMetrics::user(const std::string& raw) {
  std::string name = ScrubMetricNameComponent(TrimSpace(raw));
  if (name.empty()) return {};
  // The family is looked up before the name is cleared. The unknown user thus counts under its own
  // name while its empty tag suppresses the record.
  familyStats* family = &findOrCreate(users_, name);
  if (name == kUnknownUser) name.clear();
  return {std::move(name), family};
}

QueryMetrics::resolvedName QueryMetrics::origin(const std::string& raw) {
  std::string tag = ScrubOriginTag(raw);
  if (tag.empty()) return {};
  familyStats* family = &findOrCreate(callers_, tag);
  return {std::move(tag), family};
}

QueryMetrics::resolvedName QueryMetrics::verb(const std::string& raw) {
  // The map is keyed by scrubbed verbs, so a raw verb found here needs no scrubbing.
  if (auto it = verbs_.find(raw); it != verbs_.end()) return {{}, &it->second};
  std::string scrubbed = ScrubMetricNameComponent(raw);
  if (scrubbed.empty()) return {};
  return {{}, &findOrCreate(verbs_, scrubbed)};
}

void QueryMetrics::count(const QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const uint64_t id = e.QueryID();
  const std::chrono::nanoseconds duration = e.Duration();
  eventFigures fig;
  // Zero is a valid duration; a negative one leaves the event untimed, as does a cursor operation.
  fig.timed = duration > -1ns && !e.IsCursorOp();

  const int set = actionSet(e.Action());
  // Returns before any counter or family is touched, so a dropped event does not show in
  // processed_ either.
  if (set < 0) return;
  working_.clear();
  // The event's tag records go straight after those of the events before it, and are
  // taken back if the event turns out not to send them.
  const std::size_t firstRecord = outgoing_.size();
  working_.push_back(&totals_);
  working_.push_back(&findOrCreate(actions_[set], id));

  if (e.DigestIsTruncated()) ++truncated_;
  const bool tagging = taggingEnabled();

  if (!settings_.DisableDBMetrics)
    addName(id, tagging, "db", resolved(lastDatabase_, e.Database(), &QueryMetrics::database));
  if (!settings_.DisableUserMetrics && !e.User().empty())
    addName(id, tagging, "user", resolved(lastUser_, e.User(), &QueryMetrics::user));
  if (!settings_.DisableCallerMetrics && !e.Origin().empty())
    addName(id, tagging, "origin", resolved(lastOrigin_, e.Origin(), &QueryMetrics::origin));
  if (!e.Verb().empty())
    addName(id, tagging, {}, resolved(lastVerb_, e.Verb(), &QueryMetrics::verb));

  const std::vector<Tag>& tags = e.Tags();
  fig.explain = std::any_of(tags.begin(), tags.end(), isExplainMark);
  if (fig.explain) {
    // Only this event's records go. If six were waiting and it added two, the erase starts at
    // index 6 and the first six stay. The event still counts in its name families, but not in tag
    // families.
    outgoing_.erase(outgoing_.begin() + static_cast<std::ptrdiff_t>(firstRecord), outgoing_.end());
  } else if (tagging && !tags.empty()) {
    addTags(id, tags);
  }

  if (fig.timed) {
    const auto now = settings_.Now();
    // One event per 333333 ns limits the quantile streams to about 3000 values a second.
    if (now - lastQuantile_ >= kQuantileInterval) {
      fig.quantile = true;
      lastQuantile_ = now;
    }
    const double seconds = durationSeconds(duration);
    // The histogram leaves out durations of a microsecond or less, and long polls.
    if (seconds > 1e-6 && !e.IsAwaitable()) histogram_.Add(seconds);
    fig.durationNs = duration.count();
    fig.lockTimeNs = e.LockTime().count();
  }
  fig.affectedRows = e.AffectedRows();
  fig.examinedRows = e.ExaminedRows();
  fig.sentRows = e.SentRows();
  std::string error;
  // Explain events still report their rows, but no warnings, flags or error.
  if (!fig.explain) {
    fig.warnings = e.Warnings();
    fig.slow = e.SlowQueryFlag();
    fig.badIndex = e.BadIndexFlag();
    fig.noIndex = e.NoIndexFlag();
    if (error = e.Error(); !error.empty()) error = ScrubMetricNameComponent(error);
    fig.error = error;
  }

  // A long poll keeps its true wait in the operation's own families; the host totals
  // (time, count, p99) describe the server's work and leave it out.
  eventFigures untimed = fig;
  if (e.IsAwaitable()) untimed.timed = untimed.quantile = false;
  // Compared by address, so only the host totals get the untimed copy; the tagged totals keep the
  // real wait.
  for (familyStats* f : working_) f->Add(f == &totals_ ? untimed : fig);
  ++processed_;
}

void QueryMetrics::emitNamed(Sample& s, std::string_view prefix, nameFamilies& set) {
  for (auto& [name, f] : set) {
    name_.assign(prefix);
    name_ += name;
    addSpecimens(s, name_, {}, f, settings_.Multiplier);
  }
}

std::optional<Sample> QueryMetrics::Tick(TickTime t) {
  second_ = Ts::FromTime(t);
  // count() files each event under its query id, so with all these maps empty there is nothing to
  // write. A dry run builds a sample anyway.
  const bool idle = std::all_of(actions_.begin(), actions_.end(),
                                [](const idFamilies& set) { return set.empty(); });
  if (idle && !settings_.DryRun) return std::nullopt;

  Sample s;
  s.Host = settings_.HostID;
  s.Timestamp = second_;
  const uint64_t m = settings_.Multiplier;

  for (std::size_t i = 0; i < actions_.size(); ++i) {
    for (auto& [id, f] : actions_[i]) {
      name_.clear();
      // The id is padded to 16 hex digits: action q with id 255 becomes
      // host.queries.q.00000000000000ff.
      fmt::format_to(std::back_inserter(name_), "host.queries.{}.{:016x}", kActionLetters[i], id);
      addSpecimens(s, name_, kDatabaseKind, f, m);
    }
  }
  if (totals_.Count != 0) addSpecimens(s, "host.totals.queries", kDatabaseKind, totals_, m);
  emitNamed(s, "host.dbs.", databases_);
  emitNamed(s, "host.users.", users_);
  emitNamed(s, "host.verbs.", verbs_);
  emitNamed(s, "host.callers.", callers_);

  // The order matters: the gate may write points into the sample, so it is asked last, once
  // tagging is on and a timed tagged event was seen.
  const bool emitTags =
      taggingEnabled() && taggedTotals_.Count != 0 && gate_->Emit(tags_, taggedTotals_, s);
  if (emitTags) {
    for (auto& [tag, f] : tags_) {
      name_.assign("host.queries.tagged.");
      name_ += tag.Name;
      name_ += '.';
      name_ += tag.Value;
      addSpecimens(s, name_, {}, f, m);
    }
    addSpecimens(s, "host.totals.queries.tagged", {}, taggedTotals_, m);
  } else {
    // Tag families that are not written are discarded, so their figures cannot pile up into a
    // later second.
    if (!tags_.empty()) tags_ = TagFamilies{};
    taggedTotals_.Reset();
  }

  histogram_.AddSpecimen(s);
  histogram_.Reset();

  // Checked before the running totals below are set, since those would make the sample non-empty.
  // On this return emittedProcessed_ stays behind, so HasPending() still reports the events.
  if (s.Points.empty() && !settings_.DryRun) return std::nullopt;
  emittedProcessed_ = processed_;
  lastSampleSecond_ = second_;
  const std::string agent = fmt::format("agents.{}.queries.tput", kAgentMetricComponent);
  s.Set(agent, static_cast<double>(processed_), kTypeTotal);
  s.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), kTypeTotal);
  return s;
}

std::optional<Sample> QueryMetrics::Final(TickTime now) {
  // If the last sample was for second 100 and the input ends within it, the final one is stamped
  // 101; an end in second 102 is kept.
  if (lastSampleSecond_ && Ts::FromTime(now) <= *lastSampleSecond_)
    now = lastSampleSecond_->Time() + std::chrono::seconds(1);
  return Tick(now);
}

void QueryMetrics::Sweep(TickTime t) {
  log::Debugf("minute ticker {:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
  auto idle = [](const auto& kv) { return kv.second.Count == 0; };
  for (auto& set : actions_) std::erase_if(set, idle);
  std::erase_if(verbs_, idle);
  std::erase_if(tags_, idle);
  std::erase_if(databases_, idle);
  std::erase_if(users_, idle);
  std::erase_if(callers_, idle);
  // A cached entry holds a bare pointer to its family, so a hit after the erasures above could
  // write to freed memory.
  for (lastName* m : {&lastDatabase_, &lastUser_, &lastOrigin_, &lastVerb_}) m->Clear();
}

bool QueryMetrics::HasPending() const {
  return processed_ != emittedProcessed_;
}

std::size_t QueryMetrics::FamilyCount() const {
  std::size_t n =
      databases_.size() + users_.size() + verbs_.size() + callers_.size() + tags_.size();
  for (const auto& set : actions_) n += set.size();
  return n;
}

void SampleMetrics(QueryEventChan& events, Chan<Sample>& out, Chan<TickTime>& ticks,
                   Chan<TickTime>& minuteTicks, QueryTagChan* tagQueue, MetricsSettings settings) {
  // Both are copied out first because settings is moved into metrics next.
  const bool dryRun = settings.DryRun;
  auto checkinOk = settings.CheckinOk;
  QueryMetrics metrics(std::move(settings), tagQueue);

  std::vector<QueryEventPtr> run;
  run.reserve(kMetricsRun);
  bool done = false;
  bool eventsOpen = true;
  bool minutesOpen = true;

  auto send = [&](std::optional<Sample> s) {
    if (!s) return;
    // The check-in follows the send, so a task held up by a full queue does not report itself
    // healthy.
    out.send(std::move(*s));
    dbstatus::SetCheckPoint();
    if (checkinOk) checkinOk();
  };
  auto emit = [&](TickTime t) { send(metrics.Tick(t)); };
  auto onTick = [&](std::optional<TickTime> t) {
    if (!t) {
      done = true;
      return;
    }
    emit(*t);
    // The zero tick still produces its sample before the loop ends.
    if (dryRun && *t == TickTime{}) done = true;
  };
  auto onMinute = [&](std::optional<TickTime> t) {
    if (t) {
      metrics.Sweep(*t);
    } else {
      minutesOpen = false;
    }
  };
  auto onEvent = [&](std::optional<QueryEventPtr> e) {
    if (!e) {
      eventsOpen = false;
      if (!dryRun) {
        // The input has ended (the capture is over): what was counted since the last
        // tick goes out now instead of being lost with the task.
        if (metrics.HasPending()) send(metrics.Final(std::chrono::system_clock::now()));
        done = true;
      }
      return;
    }
    // Events arrive in runs: the rest of this one is taken without another select.
    run.clear();
    run.push_back(std::move(*e));
    (void)events.tryRecvBatch(run, kMetricsRun);
    metrics.AddRun(run);
    // Lets go of the events before the next wait, while the vector keeps its storage.
    run.clear();
  };

  // One select per combination of open inputs, built when first needed: a closed
  // queue would otherwise fire again on every wait.
  std::array<std::unique_ptr<Select>, 4> selects;
  while (!done) {
    // Bit 1 stands for events and bit 2 for minute ticks: both open gives 3, neither gives 0,
    // which waits on ticks alone. Values 0 and 2 occur only under dry-run, since otherwise the end
    // of events ends the loop.
    const std::size_t which = (eventsOpen ? 1 : 0) | (minutesOpen ? 2 : 0);
    auto& sel = selects[which];
    if (!sel) {
      sel = std::make_unique<Select>();
      sel->recv(ticks, onTick);
      if (minutesOpen) sel->recv(minuteTicks, onMinute);
      if (eventsOpen) sel->recv(events, onEvent);
    }
    sel->wait();
  }
}

}  // namespace qv::pipeline
