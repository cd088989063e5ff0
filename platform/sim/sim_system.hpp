// The process environment and the clocks of the machine the sim runs on. Programs read
// their real environment; pivane-sim launches them with the Windows variables of machine.json.
#pragma once

#include "platform/clock.hpp"
#include "platform/environment.hpp"

namespace pivane::platform::sim {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> all() const override;
};

class SystemClock final : public Clock {
 public:
  FileTime now() const override;
  CivilTime to_local(FileTime t) const override;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace pivane::platform::sim
