// The contract between connection tracking and a protocol decoder.
//
// The ordering logic owns each connection's two streams and calls the connection's handler
// whenever a request or a response may be complete; the handler reads through a TcpReader
// and says how far it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/metric_agent_data.h"

namespace qv::tcp {

class TcpReader;

using Time = std::chrono::system_clock::time_point;
// The time passed when there is none (end-of-response signals, deliveries without a
// timestamp). Handlers compare against it.
inline constexpr Time kZeroTime{};

enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,   // unfinished message; what was not consumed stays (TrimAndSave)
  DecoderConsumed = 1,   // everything readable was consumed; the stream is emptied
  DecoderEncrypted = 2,  // not decodable (TLS, say): stop decoding this connection
};

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The connection is closed or abandoned: forget all per-connection state.
  virtual void OnClear() = 0;
  virtual void OnConninfo(const MetricAgentData& info) = 0;
  // Request bytes may be readable; with no reader, data that could not be delivered was
  // dropped from the front of the request stream.
  virtual DecoderResponse OnRequest(Time ts, TcpReader* reader) = 0;
  // Tracking lost its place (direction change without a clean end, gap, discarded data).
  virtual void OnReset() = 0;
  // Response bytes may be readable; with no reader, a response started or ended without
  // readable bytes (a timing signal only).
  virtual DecoderResponse OnResponse(Time ts, TcpReader* reader) = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qv::tcp
