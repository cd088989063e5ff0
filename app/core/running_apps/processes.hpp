// The processes of the user's session as the running-app list sees them: the snapshot, the
// processes that show a window, and the tree that tells which processes the app itself
// started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "platform/processes.hpp"
#include "platform/window_queries.hpp"

namespace pivane::core {

struct ProcessRecord {
  std::string path;  // the full image path, never empty
  std::optional<std::string> package_family;
  std::uint64_t created = 0;  // 100-ns intervals since 1601-01-01 UTC
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // as the snapshot recorded it
  bool operator==(const ProcessRecord&) const = default;
};

struct ProcessTree {
  std::unordered_map<std::uint32_t, ProcessRecord> by_pid;
  // Only under a valid parent, in snapshot order.
  std::unordered_map<std::uint32_t, std::vector<ProcessRecord>> children;

  // The recorded parent when it is another process that started no later than this one; a
  // parent that started later holds a reused pid.
  const ProcessRecord* valid_parent(const ProcessRecord& process) const;
};

// The processes of the own session, in snapshot order, each with its path, times and package
// read; one that cannot be read is left out. An own session that cannot be read gives none.
[[nodiscard]] Result<std::vector<ProcessRecord>> snapshot_processes(platform::Processes& processes);
// As snapshot_processes; a failure is logged and gives no processes.
std::vector<ProcessRecord> list_running_processes(platform::Processes& processes);

// The processes that own a visible, unowned, titled, uncloaked top-level window that is no
// tool window; for an application frame, the process of the app it hosts.
std::unordered_set<std::uint32_t> collect_windowed_pids(platform::WindowQueries& windows);

ProcessTree build_process_tree(const std::vector<ProcessRecord>& processes);
// Whether the process or one of its valid ancestors runs from the app folder.
bool launched_from_app_folder(const ProcessTree& tree, const ProcessRecord& process,
                              const std::optional<std::string>& app_folder);
// Whether the folder of `path` is the app folder, ignoring Unicode case.
bool is_in_app_folder(const std::optional<std::string>& app_folder, std::string_view path);
// For each process in order: its valid parent's path, then its children's paths.
std::vector<std::string> related_process_paths(const ProcessTree& tree,
                                               const std::vector<ProcessRecord>& processes);

}  // namespace pivane::core
