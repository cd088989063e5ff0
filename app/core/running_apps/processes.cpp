/*
 * Reads the processes of the caller's own session, finds which process ids show a window, and
 * links processes into a parent and child tree. list_running_processes wraps snapshot_processes
 * and turns its error into a warning and an empty list. build_process_tree copies the records, so
 * the tree does not depend on the list it came from. Each link between processes passes through
 * ProcessTree::valid_parent, on which launched_from_app_folder and related_process_paths rely.
 */
#include "app/core/running_apps/processes.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kProcessesTarget = "pivane::core::running_apps::processes";
constexpr std::uint32_t kImageCapacity = 0x8000;
constexpr std::uint32_t kFamilyCapacity = 256;
constexpr std::uint32_t kClassCapacity = 256;
constexpr std::u16string_view kFrameClass = u"ApplicationFrameWindow";

// Gives none if the process cannot be opened or its times or image path cannot be read. The
// creation time is required because valid_parent compares it.
std::optional<ProcessRecord> read_process(platform::Processes& processes,
                                          const platform::ProcessEntry& entry) {
  auto handle = processes.open_process(entry.pid, platform::kProcessQueryLimitedInformation);
  if (!handle) return std::nullopt;
  auto times = (*handle)->times();
  if (!times) return std::nullopt;
  auto image = (*handle)->query_full_image_name(0, kImageCapacity);
  if (!image || image->size() > kImageCapacity || image->empty()) return std::nullopt;
  ProcessRecord record{.path = text::from_utf16_lossy(*image),
                       .created = times->creation,
                       .pid = entry.pid,
                       .parent_pid = entry.parent_pid};
  // A family that cannot be read only makes the process a program.
  auto family = (*handle)->get_package_family_name(kFamilyCapacity);
  // A process outside any package fails this test and keeps no family, so it is later grouped by
  // its path.
  if (family.code == 0 && family.length <= kFamilyCapacity && !family.name.empty())
    record.package_family = text::from_utf16_lossy(family.name);
  return record;
}

// A text as it reads once its invalid sequences are replaced, lower-cased.
std::string lower_text(std::string_view text) {
  return text::to_lower_full(text::from_utf16_lossy(text::to_utf16(text)));
}

}  // namespace

// Windows reuses process ids, so the recorded parent id may now belong to a later process. A child
// created at 100 whose parent id is held by a process created at 250 has no valid parent; equal
// times are accepted. The pointer leads into the tree and lives no longer than it.
const ProcessRecord* ProcessTree::valid_parent(const ProcessRecord& process) const {
  auto parent = by_pid.find(process.parent_pid);
  if (parent == by_pid.end() || parent->second.pid == process.pid ||
      process.created < parent->second.created)
    return nullptr;
  return &parent->second;
}

// An unknown own session gives an empty list as a success, while a failed snapshot is an error. A
// single unreadable process is just left out.
Result<std::vector<ProcessRecord>> snapshot_processes(platform::Processes& processes) {
  std::vector<ProcessRecord> records;
  // Without the own session nothing can be told to belong to it.
  auto own_session = processes.session_of(processes.own_pid());
  if (!own_session) return records;
  // The snapshot, in its order.
  auto entries = processes.snapshot();
  if (!entries)
    return fail(Error::os(entries.error()).context("Failed to take a snapshot of the processes"));
  // The processes of the own session that can be read.
  for (const auto& entry : *entries) {
    auto session = processes.session_of(entry.pid);
    if (!session || *session != *own_session) continue;
    if (auto record = read_process(processes, entry)) records.push_back(std::move(*record));
  }
  return records;
}

std::vector<ProcessRecord> list_running_processes(platform::Processes& processes) {
  auto records = snapshot_processes(processes);
  if (!records) {
    log::warn(kProcessesTarget, "Could not list the running processes: {}",
              records.error().chain());
    return {};
  }
  return std::move(*records);
}

// A window counts when it is visible, unowned, titled, not a tool window and not cloaked. Several
// windows of one process add its id once.
std::unordered_set<std::uint32_t> collect_windowed_pids(platform::WindowQueries& windows) {
  std::unordered_set<std::uint32_t> pids;
  // An enumeration that stopped early keeps what it handed over.
  for (const auto window : windows.top_level_windows().windows) {
    if (!windows.is_visible(window) || windows.owner(window) || windows.title_length(window) < 1 ||
        (windows.extended_style(window) & platform::kWsExToolWindow) != 0)
      continue;
    // A failing cloak query counts as not cloaked.
    if (auto cloaked = windows.cloaked(window); cloaked && *cloaked != 0) continue;
    std::uint32_t pid = windows.process_of(window);
    // A frame shows a packaged app's window: the app is the first child of another process.
    if (windows.class_name(window, kClassCapacity) == kFrameClass) {
      // If the frame belongs to process 40 and its children to 40, 72 and 90, the result is 72.
      // With no foreign child the frame's own id stays.
      for (const auto child : windows.child_windows(window))
        if (const auto hosted = windows.process_of(child); hosted != pid) {
          pid = hosted;
          break;
        }
    }
    pids.insert(pid);
  }
  return pids;
}

// Takes two passes because a parent may come after its child in the list, and valid_parent needs
// by_pid complete. If an id occurs twice, emplace keeps the first record.
ProcessTree build_process_tree(const std::vector<ProcessRecord>& processes) {
  ProcessTree tree;
  for (const auto& p : processes) tree.by_pid.emplace(p.pid, p);
  for (const auto& p : processes)
    if (tree.valid_parent(p)) tree.children[p.parent_pid].push_back(p);
  return tree;
}

// Compares the file's immediate folder as a whole, ignoring case, so a program in a subfolder of
// the app's folder does not count.
bool is_in_app_folder(const std::optional<std::string>& app_folder, std::string_view path) {
  if (!app_folder) return false;
  auto folder = winpath::parent(path);
  return folder && lower_text(*folder) == lower_text(*app_folder);
}

// Starts with the process itself and climbs. The met set ends the walk if ids form a loop, which
// two processes with equal creation times naming each other would do. An ancestor that has ended
// breaks the chain.
bool launched_from_app_folder(const ProcessTree& tree, const ProcessRecord& process,
                              const std::optional<std::string>& app_folder) {
  if (!app_folder) return false;
  std::unordered_set<std::uint32_t> met;
  for (const ProcessRecord* at = &process; at && met.insert(at->pid).second;
       at = tree.valid_parent(*at))
    if (is_in_app_folder(app_folder, at->path)) return true;
  return false;
}

// Looks one level up and one level down. Repeated paths stay in, as does the program's own path
// when it started another copy of itself.
std::vector<std::string> related_process_paths(const ProcessTree& tree,
                                               const std::vector<ProcessRecord>& processes) {
  std::vector<std::string> paths;
  for (const auto& p : processes) {
    if (const auto* parent = tree.valid_parent(p)) paths.push_back(parent->path);
    if (auto children = tree.children.find(p.pid); children != tree.children.end())
      for (const auto& child : children->second) paths.push_back(child.path);
  }
  return paths;
}

}  // namespace pivane::core
