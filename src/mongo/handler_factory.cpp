#include "mongo/handler_factory.h"

#include "mongo/decoder.h"
#include "mongo/event_pool.h"

namespace qv::mongo {

std::shared_ptr<QueryEventChan> QueryEventQueue() {
  static const auto queue = std::make_shared<QueryEventChan>(kQueryEventQueueCapacity);
  return queue;
}

tcp::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<QueryEventChan> events) {
  return [events = std::move(events),
          pool = EventPool()]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto h = std::make_unique<MongoDBConnectionState>(events, pool);
    h->OnClear();
    return h;
  };
}

tcp::TcpConnectionHandlerFactory MongoHandlerFactory() {
  return NewHandlerFactory(QueryEventQueue());
}

}  // namespace qv::mongo
