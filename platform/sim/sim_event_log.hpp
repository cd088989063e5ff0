// The system's event log on the simulated machine: each event is appended as one JSON line
// ({"time": <file time>, "source": ..., "type": "warning", "pid": ..., "text": ...}) to
// eventlog.jsonl in the root, for tests and `pivane-sim show eventlog`.
#pragma once

#include <string>
#include <vector>

#include "common/time.hpp"
#include "platform/event_log.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

struct SimEvent {
  FileTime time = 0;
  std::string source;
  std::string type;  // "error", "warning" or "information"
  std::uint32_t pid = 0;
  std::string text;
};

class SimEventLog final : public EventLog {
 public:
  explicit SimEventLog(SimRoot root) : root_(std::move(root)) {}
  [[nodiscard]] Result<> report(std::string_view source, EventType type,
                                std::string_view text) override;

 private:
  SimRoot root_;
};

std::filesystem::path event_log_file(const SimRoot& root);
// The events reported so far, oldest first.
std::vector<SimEvent> read_events(const SimRoot& root);

}  // namespace pivane::platform::sim
