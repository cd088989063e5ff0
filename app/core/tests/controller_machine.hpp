// The sample PC with an app controller that is built but not started: its ports are the sim
// adapters of the machine, its per-process facts live in the fixture, and a test fills the
// shared members (rules, network, link state, activity) itself before it builds a view.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/icons.hpp"
#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core::testing {

class QuietNotifier final : public WindowNotifier {
 public:
  void notify() override {}
};

// A wall clock that stands at one time, for views that show ages.
class StoppedClock final : public platform::Clock {
 public:
  explicit StoppedClock(FileTime now) : now_(now) {}
  FileTime now() const override { return now_; }
  CivilTime to_local(FileTime t) const override { return to_utc_civil(t); }

 private:
  FileTime now_;
};

class ControllerMachine : public ::testing::Test {
 protected:
  ControllerMachine()
      : platform_(platform::sim::open_platform(sim.root()).value()),
        packages(*platform_.packages, *platform_.os_version, *platform_.files),
        exe_facts(*platform_.versions, *platform_.signatures),
        folders(*platform_.environment, *platform_.files),
        icons(*platform_.shell_images, *platform_.packages),
        app(ports(), {packages, exe_facts, folders, icons}) {
    app.service_monitor =
        std::make_shared<ServiceMonitor>(ServiceSteps{}, std::make_shared<QuietNotifier>());
  }
  void SetUp() override {
    capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
  }
  void TearDown() override { log::uninstall(); }

  AppPorts ports() { return ports_with_clock(*platform_.clock); }
  // The machine's ports with another wall clock.
  AppPorts ports_with_clock(const platform::Clock& clock) {
    auto& p = platform_;
    return {*p.files,     *p.environment, clock,         *p.steady_clock, *p.registry,
            *p.ip_helper, *p.services,    *p.shell,      *p.security,     *p.pipes,
            *p.processes, *p.threads,     p.program_path};
  }
  platform::Platform& platform() { return platform_; }
  // Whether a line holding the text was logged.
  bool logged(std::string_view text) {
    const auto lines = capture->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};

 private:
  platform::Platform platform_;

 protected:
  PackagedApps packages;
  ExeFacts exe_facts;
  WindowsFolders folders;
  AppIcons icons;
  AppController app;
  std::shared_ptr<rules::testing::LogCapture> capture;
};

}  // namespace pivane::core::testing
