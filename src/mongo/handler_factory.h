// The connection handler factory: every tracked connection gets its own MongoDB
// decoder, writing into the process-wide query event queue.
#pragma once

#include <memory>

#include "mongo/query_event.h"
#include "tcp/handler.h"

namespace qv::mongo {

// The process-wide query event queue (capacity kQueryEventQueueCapacity), created on
// first use, before any option is read.
std::shared_ptr<QueryEventChan> QueryEventQueue();

// A factory whose decoders write into `events`, each already cleared.
tcp::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<QueryEventChan> events);
// The factory the agent hands to its sniffers: decoders writing into QueryEventQueue().
tcp::TcpConnectionHandlerFactory MongoHandlerFactory();

}  // namespace qv::mongo
