// The sample PC with an app controller on it, as the benchmarks of the app's views and page
// messages build it: a machine made from the home-pc fixture in a temporary folder, its
// platform, the per-process target facts and the controller, which starts nothing.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/core/app.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/icons.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_platform.hpp"

namespace pivane::bench {

inline std::filesystem::path make_bench_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pivane-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

struct SampleController {
  // `program_path` is the running app's Windows path; none takes the platform's own.
  explicit SampleController(std::optional<std::string> program_path = std::nullopt)
      : folder(make_bench_folder()),
        root(platform::sim::create_root(folder / "root", std::filesystem::path(PIVANE_SOURCE_DIR) /
                                                             "platform/sim/fixtures/home-pc.json")
                 .value()),
        p(platform::sim::open_platform(root).value()),
        packages(*p.packages, *p.os_version, *p.files),
        exe_facts(*p.versions, *p.signatures),
        folders(*p.environment, *p.files),
        icons(*p.shell_images, *p.packages),
        app({*p.files, *p.environment, *p.clock, *p.steady_clock, *p.registry, *p.ip_helper,
             *p.services, *p.shell, *p.security, *p.pipes, *p.processes, *p.threads,
             program_path ? program_path : p.program_path},
            {packages, exe_facts, folders, icons}) {}
  ~SampleController() { std::filesystem::remove_all(folder); }
  SampleController(const SampleController&) = delete;
  SampleController& operator=(const SampleController&) = delete;

  std::filesystem::path folder;
  platform::sim::SimRoot root;
  platform::Platform p;
  core::PackagedApps packages;
  core::ExeFacts exe_facts;
  core::WindowsFolders folders;
  core::AppIcons icons;
  core::AppController app;
};

}  // namespace pivane::bench
