// The system's event log: where the service reports what its own log cannot take.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace pivane::platform {

// The event types the system knows, with its numbers.
enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Reports one event under the source's name; the text is UTF-8.
  [[nodiscard]] virtual Result<> report(std::string_view source, EventType type,
                                        std::string_view text) = 0;
};

}  // namespace pivane::platform
