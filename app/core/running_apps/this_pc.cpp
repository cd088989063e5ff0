/*
 * Each call takes a fresh snapshot of processes, windows and services, turns it and the rule
 * groups into entries, and merges those into the list the caller keeps between calls. A service
 * enumeration that fails is logged and leaves the services empty, so the rows then come from
 * processes and windows.
 */
#include "app/core/running_apps/this_pc.hpp"

#include "common/log.hpp"
#include "common/windows_services.hpp"
#include "common/winpath.hpp"

namespace pivane::core {

std::vector<RunningAppRow> list_running_apps(
    const ListingPorts& ports, const RuleTargetFacts& facts, RememberedRunningApps& remembered,
    PackagedAppCache& cache, const std::vector<rules::RuleGroup>& groups, bool start_over) {
  MachineSnapshot machine;
  machine.processes = list_running_processes(ports.processes);
  machine.window_pids = collect_windowed_pids(ports.windows);
  if (auto services = windows_services::enumerate_services(ports.services, ports.environment)) {
    machine.services = std::move(*services);
  } else {
    log::warn(kThisPcLogTarget, "Could not list the Windows services for the running app list: {}",
              services.error().chain());
  }
  std::optional<std::string> app_folder;
  if (ports.program_path)
    if (auto parent = winpath::parent(*ports.program_path)) app_folder = std::string(*parent);

  const ListingContext context{std::move(app_folder), cache, facts.packages, facts.exe_facts,
                               facts.folders};
  auto entries = build_running_app_list(machine, groups, context);
  // This has to run before the merge, which takes the entries away. The icon store gets the family
  // name, the key without its prefix.
  for (const auto& entry : entries)
    if (entry.icon_key && entry.icon_key->starts_with(kPackageIconPrefix))
      facts.icons.allow_family(std::string_view(*entry.icon_key).substr(kPackageIconPrefix.size()));
  return remembered.merge_into_rows(std::move(entries), start_over);
}

}  // namespace pivane::core
