// The service program: its command line, the service entry the service control manager
// calls, the control handler, and the run body that starts and stops everything in order.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.hpp"
#include "service/runtime/latest_value.hpp"

namespace pivane::service {

// The program's main: a command word acts on the installed service; no arguments run the
// service under the service control manager. Returns the exit code.
int run_command_line(int argc, char** argv, platform::Platform& platform);

// What a stop request reaches the service through.
struct StopSignals {
  runtime::LatestValue<bool> shutdown{false};
  std::atomic<bool> windows_shutting_down{false};
};

// 0 for the controls the service takes (stop, shutdown, interrogate), 120 for the others.
std::uint32_t handle_scm_control(std::uint32_t code, StopSignals& signals);

// The service's life between its starting and stopped reports; returns the exit code.
void service_main(platform::Platform& platform);

}  // namespace pivane::service
