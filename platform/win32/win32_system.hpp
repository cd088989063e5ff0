// The process environment and the clocks, from the system's own calls.
#pragma once

#include "platform/clock.hpp"
#include "platform/environment.hpp"

namespace pivane::platform::w32 {

class Win32Environment final : public Environment {
 public:
  // A set but empty variable gives an empty string; one that does not exist gives nullopt.
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> all() const override;
};

class Win32Clock final : public Clock {
 public:
  FileTime now() const override;
  // Applies the zone rules of the year of t, and falls back to UTC if a conversion fails.
  CivilTime to_local(FileTime t) const override;
};

class Win32SteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // Negative durations count as zero; those too long for one Sleep are slept in steps.
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace pivane::platform::w32
