/*
 * Appends each reported event as one JSON line to the log file under the root, and turns those
 * lines back into records in the order they were written. The writer and the reader share nothing
 * but the path function and the five key names, so a key renamed on one side must be renamed on
 * the other.
 */
#include "platform/sim/sim_event_log.hpp"

#include <unistd.h>

#include <chrono>

#include "common/json.hpp"
#include "platform/sim/locked_json.hpp"

namespace pivane::platform::sim {
namespace {

std::string_view type_name(EventType type) {
  switch (type) {
    case EventType::Error:
      return "error";
    case EventType::Warning:
      return "warning";
    case EventType::Information:
      return "information";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "information";
}

}  // namespace

std::filesystem::path event_log_file(const SimRoot& root) { return root.path() / "eventlog.jsonl"; }

Result<> SimEventLog::report(std::string_view source, EventType type, std::string_view text) {
  return append_json_line(event_log_file(root_),
                          json::Json{{"time", to_file_time(std::chrono::system_clock::now())},
                                     {"source", source},
                                     {"type", type_name(type)},
                                     {"pid", static_cast<std::uint32_t>(::getpid())},
                                     {"text", text}});
}

std::vector<SimEvent> read_events(const SimRoot& root) {
  std::vector<SimEvent> out;
  for (const auto& doc : read_json_lines(event_log_file(root))) {
    // A line holding a bare number or array is dropped; within an object, a missing key takes its
    // default.
    if (!doc.is_object()) continue;
    out.push_back(SimEvent{.time = doc.value("time", FileTime{0}),
                           .source = doc.value("source", std::string()),
                           .type = doc.value("type", std::string()),
                           .pid = doc.value("pid", 0u),
                           .text = doc.value("text", std::string())});
  }
  return out;
}

}  // namespace pivane::platform::sim
