/*
 * Writes samples as text lines, several to a datagram. RunUntilClosed feeds textSender::Send,
 * which flattens a sample, appends lines to buf_ through encodeObservation and hands the buffer to
 * write() when it grows past kTextFlushAbove or the sample ends; samples never share a datagram.
 * Failed writes are counted in failures_, which decides the callback to run. The final statistics
 * line is logged before the client is closed.
 */
#include "output/text_sender.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace qv::aggregator {
namespace {

constexpr std::string_view kWho = "SendToAggregator";

// Shortest round-trip digits in fixed notation, never an exponent. 400 bytes hold the
// longest fixed form of any double (the smallest subnormal has 324 decimals).
void appendPlain(std::string& buf, double v) {
  // to_chars would spell these "nan" and "inf", so NaN and the infinities are written by hand.
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  std::array<char, 400> tmp;
  auto r = std::to_chars(tmp.data(), tmp.data() + tmp.size(), v, std::chars_format::fixed);
  buf.append(tmp.data(), r.ptr);
}

class textSender {
 public:
  textSender(Client& client, std::string_view agentName, SentFn onSent,
             std::function<void()> onNotSent)
      : client_(client),
        metricsSent_(agentName.empty() ? "" : MetricsSentName(agentName)),
        onSent_(std::move(onSent)),
        onNotSent_(std::move(onNotSent)) {
    buf_.reserve(kTextBufferSize);
  }

  void Send(Sample&& s) {
    AddMetricsSent(s, metricsSent_);
    std::vector<Observation> obs = Flatten(std::move(s));
    // Total() only grows, so comparing it before and after the writes shows whether this sample
    // lost a datagram.
    const int64_t failedBefore = failures_.Total();
    buf_.clear();
    for (const Observation& o : obs) {
      if (!IsWireMetricName(o.Name)) {
        skipped_.Note(o.Name, kNotWireName);
        continue;
      }
      ++counters_.Metrics;
      encodeObservation(buf_, o);
      // The test follows the append, so a datagram may pass the limit by up to one line. A buffer
      // flushed here has no final newline, while the one written after the loop ends in one.
      if (buf_.size() > kTextFlushAbove) {
        write();
        buf_.clear();
      } else {
        buf_ += '\n';
      }
    }
    if (!buf_.empty()) write();
    if (failures_.Total() != failedBefore) {
      if (onNotSent_) onNotSent_();
    } else if (onSent_ && !obs.empty()) {
      onSent_(obs);
    }
  }

  void LogStats(bool exiting) { LogSenderStats(kWho, client_, counters_, skipped_, exiting); }

 private:
  void write() {
    // Bytes and Writes count attempts: a failed write is included in them and in WriteErrors as
    // well.
    counters_.Bytes += static_cast<int64_t>(buf_.size());
    ++counters_.Writes;
    auto n = client_.Write(buf_);
    if (!n) {
      failures_.Note(counters_, client_, n.error());
    } else if (*n < buf_.size()) {
      failures_.Note(counters_, client_,
                     fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes",
                                 buf_.size(), *n));
    }
  }

  Client& client_;
  std::string metricsSent_;
  std::string buf_;
  SentFn onSent_;
  std::function<void()> onNotSent_;
  SenderCounters counters_;
  WriteFailures failures_{kWho};
  SkippedNames skipped_{kWho};
};

}  // namespace

// With Host 7, name "a.b", value 1500 and type 't' this appends "7 a.b 1.5us t"; Host 0 leaves out
// the leading number.
void encodeObservation(std::string& buf, const Observation& o) {
  if (o.Host != 0) fmt::format_to(std::back_inserter(buf), "{} ", o.Host);
  buf += o.Name;
  buf += ' ';
  switch (o.Type) {
    case kTypeCount:
    case kTypeTotal:
    case kTypeGauge:
      appendPlain(buf, o.Value);
      break;
    case kTypeNanosUs:
      appendPlain(buf, o.Value / 1000);
      buf += "us";
      break;
    default:
      throw std::invalid_argument(std::string("unimplemented type ") + o.Type);
  }
  buf += ' ';
  buf += o.Type;
}

void runTextSender(Client& client, Chan<Sample>& queue, Chan<int>* done, std::string_view agentName,
                   const SenderOptions& opts) {
  // Send relies on one Write being one message, so a stream client is refused before any sample is
  // taken; done gets nothing in that case.
  if (!client.IsPacketOriented())
    throw std::logic_error("plain over unix socket not yet supported");
  textSender sender(client, agentName, opts.OnSent, opts.OnNotSent);
  std::array<PeriodicCall, 1> calls{
      PeriodicCall{opts.StatsEvery, opts.StatsEvery, [&] { sender.LogStats(false); }}};
  RunUntilClosed(queue, calls, [&](Sample&& s) { sender.Send(std::move(s)); });
  sender.LogStats(true);
  FinishSender(client, done);
}

void SendToAggregator(Chan<Sample>& queue, Chan<int>* done, std::string_view address,
                      std::string_view agentName, const SenderOptions& opts) {
  auto client = MustNewClient(address);
  runTextSender(*client, queue, done, agentName, opts);
}

}  // namespace qv::aggregator
