// The running-app list of this PC: what the add-app dialog offers while it is open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/running_apps/icons.hpp"
#include "app/core/running_apps/listing.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "platform/service_control.hpp"
#include "platform/window_queries.hpp"

namespace pivane::core {

inline constexpr std::string_view kThisPcLogTarget = "pivane::core::running_apps::this_pc";

struct ListingPorts {
  platform::Processes& processes;
  platform::WindowQueries& windows;
  platform::ServiceControl& services;
  const platform::Environment& environment;
  std::optional<std::string> program_path;  // the running program's own file
};

// The per-process objects the listing reads and feeds.
struct RuleTargetFacts {
  PackagedApps& packages;
  ExeFacts& exe_facts;
  const WindowsFolders& folders;
  AppIcons& icons;  // learns the packaged apps the rows name
};

// Takes the processes, windows and services afresh, builds the entries and merges them into
// the remembered list (emptied first on a start over): the page's rows. Never fails: what
// cannot be read is left out.
std::vector<RunningAppRow> list_running_apps(
    const ListingPorts& ports, const RuleTargetFacts& facts, RememberedRunningApps& remembered,
    PackagedAppCache& cache, const std::vector<rules::RuleGroup>& groups, bool start_over);

}  // namespace pivane::core
