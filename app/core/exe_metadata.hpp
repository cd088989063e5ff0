// Facts about a program file that several views need: the name to show for it (the
// FileDescription of its version resource, else made from its file name), its file version,
// and whether it is part of Windows. Every call is synchronous and may come from any thread;
// none fails or logs: a missing file, a relative path or an absent resource gives none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/fact_cache.hpp"
#include "app/core/running_apps/part_of_windows.hpp"
#include "platform/signatures.hpp"
#include "platform/version_resources.hpp"

namespace pivane::core {

// Keyed by the path exactly as the caller passed it (case and separators kept).
using FileDescriptionCache = FactCache<std::optional<std::string>>;

// One per process: the ports and the two caches of file facts, filled lazily and kept for the
// life of the process (a file replaced meanwhile keeps its first answers).
class ExeFacts {
 public:
  ExeFacts(platform::VersionResources& versions, platform::Signatures& signatures)
      : versions_(versions), signatures_(signatures) {}
  ExeFacts(const ExeFacts&) = delete;
  ExeFacts& operator=(const ExeFacts&) = delete;

  // The FileDescription, else the file stem with a space before each capital ("myTool.exe"
  // is "My Tool"); empty for an empty path or one without a usable stem.
  std::string derive_exe_display_name(std::string_view path);
  std::optional<std::string> read_file_description_cached(std::string_view path);
  // The value of the first translation's string table, trimmed; none when empty.
  std::optional<std::string> read_exe_file_description(std::string_view path,
                                                       std::string_view value_name);
  // Major, minor and build of the file version ("10.0.26100").
  std::optional<std::string> read_exe_file_version(std::string_view path);
  // The whole version resource of an absolute path; a relative one is not looked up.
  std::unique_ptr<platform::VersionInfoBlock> load_version_info(std::string_view path);

  bool is_part_of_windows(std::string_view path);
  std::optional<std::string> find_catalog_signer(std::string_view path);
  std::optional<std::string> read_catalog_signer(const TrustSubject& subject);

  // How many answers the two caches hold.
  std::size_t cached_count() const { return descriptions_.size() + part_of_windows_.size(); }

 private:
  platform::VersionResources& versions_;
  platform::Signatures& signatures_;
  FileDescriptionCache descriptions_;
  PartOfWindowsCache part_of_windows_;
};

// The same readings without the caches, for callers that hold only the version port.
std::unique_ptr<platform::VersionInfoBlock> load_version_info(platform::VersionResources& versions,
                                                              std::string_view path);
std::optional<std::string> read_file_version(platform::VersionResources& versions,
                                             std::string_view path);

// The group name suggested for a picked or typed path of a match kind ("appPath",
// "folderPath", "service", "packagedApp"): a folder's last component, else the display name.
std::string derive_picked_path_name(ExeFacts& facts, std::string_view path, std::string_view kind);

}  // namespace pivane::core
