// Events reported to the system's event log through RegisterEventSourceW / ReportEventW.
#pragma once

#include "platform/event_log.hpp"

namespace pivane::platform::w32 {

class Win32EventLog final : public EventLog {
 public:
  // Each report opens the source and closes it again: reports are rare, and no handle is
  // then held across the service's life.
  [[nodiscard]] Result<> report(std::string_view source, EventType type,
                                std::string_view text) override;
};

}  // namespace pivane::platform::w32
