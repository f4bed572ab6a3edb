/*
 * Keeps running totals of connection events and writes them into a sample at each tick. One loop
 * waits on both the tick queue and the event queue: events raise a counter, ticks write all
 * counters out. The counters are never reset, so each sample carries totals since the task began.
 */
#include "pipeline/conn_stats.h"

#include <string>

#include "pipeline/query_metrics.h"
#include "pipeline/stats_tick.h"

namespace qv::pipeline {

namespace {
using namespace tcp;

struct connName {
  ConnectionState state;
  const char* suffix;
};
// Each entry carries its own state, so the order here affects only the order of writing.
constexpr connName kConnNames[] = {
    {ConnOpenSyn, ".open.syn.tput"},     {ConnOpenNoSyn, ".open.nosyn.tput"},
    {ConnOpenHint, ".open.hint.tput"},   {ConnCloseFin, ".close.fin.tput"},
    {ConnCloseRst, ".close.rst.tput"},   {ConnCloseLru, ".close.lru.tput"},
    {ConnCloseHint, ".close.hint.tput"}, {ConnCloseDecoder, ".close.decoder.tput"},
    {ConnEncrypted, ".encrypted.tput"},
};

std::string connPrefix() {
  return std::string("agents.") + std::string(kAgentMetricComponent) + ".connections";
}
}  // namespace

void ConnCounters::Add(ConnectionState ev) {
  // The check also keeps the index inside the array, whose slot 0 belongs to no known state.
  if (ev >= ConnOpenSyn && ev <= ConnEncrypted) ++counts_[ev];
}

uint64_t ConnCounters::Count(ConnectionState ev) const {
  return ev < counts_.size() ? counts_[ev] : 0;
}

void ConnCounters::Write(Sample& s) const {
  // Built on the first call and shared by all later ones.
  static const std::string prefix = connPrefix();
  for (const connName& n : kConnNames) {
    s.Set(prefix + n.suffix, static_cast<double>(counts_[n.state]), kTypeTotal);
  }
  // Five openings and two closings give a tracked count of 3. Encrypted events are in neither sum,
  // because they neither open nor close a connection.
  const uint64_t opened = counts_[ConnOpenSyn] + counts_[ConnOpenNoSyn] + counts_[ConnOpenHint];
  const uint64_t closed = counts_[ConnCloseFin] + counts_[ConnCloseRst] + counts_[ConnCloseLru] +
                          counts_[ConnCloseHint] + counts_[ConnCloseDecoder];
  s.Set(prefix + ".tracked.count", static_cast<double>(opened - closed), kTypeGauge);
}

void SampleSnifferEvents(ConnectionEventChan& events, Chan<TickTime>& ticks, Chan<Sample>& out,
                         uint64_t hostID, bool dryRun) {
  ConnCounters counters;
  // Set by whichever queue closes first; the loop sees it once the handler has returned, and no
  // last sample is written.
  bool done = false;
  Select sel;
  sel.recv(ticks, [&](std::optional<TickTime> t) {
    if (!t) {
      done = true;
      return;
    }
    Sample s = NewTickSample(hostID, *t);
    counters.Write(s);
    DeliverSample(out, std::move(s), dryRun);
  });
  sel.recv(events, [&](std::optional<ConnectionState> ev) {
    if (!ev) {
      done = true;
      return;
    }
    counters.Add(*ev);
  });
  while (!done) sel.wait();
}

}  // namespace qv::pipeline
