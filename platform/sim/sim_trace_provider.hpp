// The providers' side of the sim's event tracing: an event goes to every live session that
// enabled its provider with a level, keywords and event-id filter that let it through, and
// is lost when there is none, as on Windows. Events are buffered per session and sent in
// batches over one connection to the session's consumer; while no consumer listens they
// wait in the session's backlog.
#pragma once

#include <map>
#include <vector>

#include "platform/sim/sim_trace_sessions.hpp"

namespace pivane::platform::sim {

class SimTraceProvider {
 public:
  // Reads the session table now; sessions started later are seen after refresh().
  explicit SimTraceProvider(SimRoot root);
  ~SimTraceProvider();  // flushes
  SimTraceProvider(const SimTraceProvider&) = delete;
  SimTraceProvider& operator=(const SimTraceProvider&) = delete;

  // The process id and time stamp are filled in when the event leaves them 0.
  void write(const TraceEvent& event);
  // Sends what is buffered. A consumer that went away loses what was meant for it.
  void flush();
  // Flushes, then reads the session table again.
  void refresh();

  // How many sessions an event of this header would reach.
  std::size_t sessions_wanting(const EventHeader& header) const;

 private:
  struct Target {
    TraceSessionRecord session;
    std::string pending;
    std::optional<UniqueFd> connection;  // set once the consumer took a connection
    bool lost = false;                   // the consumer went away
  };
  void send(Target& target);

  SimRoot root_;
  std::uint32_t pid_;
  std::vector<Target> targets_;
};

}  // namespace pivane::platform::sim
