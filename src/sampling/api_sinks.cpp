/*
 * Wraps two client calls in functions that each share ownership of the client, keeping it alive
 * while either exists; without a client both stay empty.
 */
#include "sampling/api_sinks.h"

namespace qv::sampling {

ApiSinks ClientSinks(std::shared_ptr<api::Client> client) {
  ApiSinks s;
  if (!client) return s;
  s.BulkCreate = [client](const std::vector<api::Query>& queries) {
    return client->Queries.BulkCreate(queries);
  };
  s.CreateEvent = [client](api::Event e) { return client->Events.Create(std::move(e)); };
  return s;
}

}  // namespace qv::sampling
