/*
 * Sends query samples to the metrics agent and receives server variables from it over one
 * connection. ConnectToMetrics resolves the address, binds each conversation to its queue, passes
 * them to ConnectAgents and blocks until the link ends. A conversation reports its end through its
 * return code: an encoding, read or write failure or a restart signal asks for a reconnect, a
 * closed samples queue for a stop.
 */
#include "link/metrics_link.h"

#include <fmt/format.h>

#include "core/fatal.h"
#include "core/log.h"
#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/records.h"

namespace qv::link {

void StopHolder::Publish(std::shared_ptr<Signal> stop) {
  // Both methods test and close under the same lock, so whichever runs second sees what the first
  // one stored: Publish finds closed_ set, or Close finds stop_.
  std::lock_guard l(mu_);
  stop_ = std::move(stop);
  if (closed_) stop_->close();
}

void StopHolder::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  if (stop_) stop_->close();
}

Result<std::string> MetricsAgentAddress(const std::string& runDir, const std::string& name,
                                        uint64_t hostId) {
  std::string dir = fmt::format("{}_{}", name, hostId);
  // For example, run directory "/run/qv", name "metrics" and host id 7 give
  // "/run/qv/metrics_7/ipc". It is built before the name is checked because the error for a bad
  // name carries it.
  std::string address = runDir + "/" + dir + "/ipc";
  // The name comes from configuration that may be fetched remotely: it may not climb out
  // of the run directory or add directories of its own.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Err(address);
  return address;
}

uint8_t ForwardSamples(SampleChan& samples, const Conn& conn, const MultiClosePtr& restart,
                       const CheckinUpdate& checkin) {
  CheckinState state(checkin, "forwardSamples");
  state.Warn("");
  // Gob defines a type once per stream, ahead of its first value, so the encoder lives exactly as
  // long as this conversation and a reconnect starts with a new one.
  gob::Encoder enc;
  std::string buf;
  for (;;) {
    bool restarted = false;
    std::optional<QuerySamplePtr> sample;
    Select sel;
    sel.recv(*restart->Ch, [&](auto) { restarted = true; });
    sel.recv(samples,
             [&](std::optional<QuerySamplePtr> s) { sample = s ? std::move(s) : std::nullopt; });
    sel.wait();
    if (restarted) return CommReconnect;
    if (!sample) return CommStop;  // the samples queue is closed: the link is done
    // The queue is still open here; a null sample is skipped because the encoding below
    // dereferences it.
    if (!*sample) continue;
    buf.clear();
    auto st = enc.Encode(QuerySampleType(), ToGob(**sample), buf);
    if (st) st = conn->Write(buf);
    if (!st) {
      state.Error(st.error());
      static log::RateLimit limit;
      if (auto v = limit.Allow(); v.write)
        log::Warnln("error encoding sample:", log::Escape(st.error()) + v.Note());
      return CommReconnect;
    }
    state.Ok();
  }
}

// The restart signal is not watched here, so this conversation ends only when a read or a
// conversion fails.
uint8_t CollectServerVars(Chan<MetricAgentData>* serverVars, const Conn& conn, const MultiClosePtr&,
                          const CheckinUpdate& checkin) {
  CheckinState state(checkin, "collectServerVars");
  state.Warn("");
  gob::Decoder dec(gob::Limits{kMaxServerVarMessage});
  auto read = [&conn](char* buf, std::size_t n) { return conn->ReadFull(buf, n); };
  for (;;) {
    auto decoded = dec.Next(read);
    Result<MetricAgentData> rec =
        decoded ? MetricAgentDataFromGob(*decoded) : Err(std::move(decoded.error()));
    if (!rec) {
      state.Error(rec.error());
      // The error may quote what the peer sent, and a peer can break every conversation.
      static log::RateLimit limit;
      if (auto v = limit.Allow(); v.write)
        log::Warnln("error reading server vars:", log::Escape(rec.error()) + v.Note());
      return CommReconnect;
    }
    // A record marked as ignored, or one with no queue to go to, is still read in full and counts
    // as a success.
    if (rec->Type != MetricAgentDataIgnored && serverVars) serverVars->send(std::move(*rec));
    state.Ok();
  }
}

void ConnectToMetrics(MetricsLinkInputs in) {
  auto address = MetricsAgentAddress(in.runDir, in.metricsAgentName, in.hostId);
  if (!address) Fatalln(1, "error resolving address:", address.error(), "invalid socket name");

  std::vector<CommFunc> conversations;
  CheckinUpdate checkin = in.checkin;
  auto serverVars = in.serverVars;
  conversations.push_back([serverVars, checkin](const Conn& c, const MultiClosePtr& r) {
    return CollectServerVars(serverVars.get(), c, r, checkin);
  });
  if (in.samples) {
    auto samples = in.samples;
    conversations.push_back([samples, checkin](const Conn& c, const MultiClosePtr& r) {
      return ForwardSamples(*samples, c, r, checkin);
    });
  }
  PeerPolicy peers;
  if (!in.metricsAgentUser.empty()) {
    peers.account = in.metricsAgentUser;
    // A failed lookup leaves allowedUid unset, which narrows the accepted peers to root and our
    // own user instead of ending the program.
    if (auto uid = AccountUid(in.metricsAgentUser)) {
      peers.allowedUid = *uid;
    } else {
      log::Warnf(
          "{} {}: {}; only root and this agent's own user may serve the metrics agent "
          "socket",
          kMetricsAgentUserOption, log::Escape(in.metricsAgentUser), uid.error());
    }
  }
  AgentsLink link = ConnectAgents(*address, "connectToMetrics", true, nullptr,
                                  std::move(conversations), in.checkin, in.timings, peers);
  // Publishing has to come before Wait, which blocks: until then the shutdown code has no stop
  // queue to close.
  if (in.stopOut) in.stopOut->Publish(link.Stop);
  link.Wait();
  if (in.completion) in.completion->close();
}

}  // namespace qv::link
