// The bundle of platform ports a program gets from its main and passes down.
#pragma once

#include <memory>

#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/service_control.hpp"

namespace pivane::platform {

struct Platform {
  std::unique_ptr<Environment> environment;
  std::unique_ptr<Files> files;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<IpHelper> ip_helper;
  std::unique_ptr<ServiceControl> services;
  std::unique_ptr<Accounts> accounts;
};

}  // namespace pivane::platform
