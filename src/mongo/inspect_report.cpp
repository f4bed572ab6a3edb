#include "mongo/inspect_report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mongo/digest_query_id.h"
#include "mongo/op_event.h"

namespace qv::mongo {

std::string EventTimeText(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = std::chrono::sys_seconds(std::chrono::seconds(us / 1000000));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", secs, us % 1000000);
}

namespace {

std::int64_t micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::string EventJSONLine(const QueryEvent& evt) {
  nlohmann::ordered_json j;
  j["time"] = EventTimeText(evt.Timestamp());
  j["origin"] = evt.Origin();
  j["user"] = evt.User();
  j["database"] = evt.Database();
  auto* m = dynamic_cast<const MongoQueryEvent*>(&evt);
  j["collection"] = m ? m->collection : std::string();
  j["action"] = evt.Action();
  j["verb"] = evt.Verb();
  j["query_id"] = FormatQueryId(evt.QueryID());
  j["digest"] = evt.Digest();
  j["duration_us"] = micros(evt.Duration());
  j["error"] = evt.Error();
  j["warnings"] = evt.Warnings();
  auto tags = nlohmann::ordered_json::array();
  for (const auto& t : evt.Tags()) tags.push_back({{"name", t.Name}, {"value", t.Value}});
  j["tags"] = std::move(tags);
  j["text"] = evt.Text();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv::mongo
