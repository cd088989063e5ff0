// The sim root: one folder that holds a whole simulated Windows PC. This is the only place
// that turns Windows path texts into files: C:\A\B is <root>/drive_c/A/B.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace pivane::platform::sim {

inline constexpr std::string_view kRootVariable = "PIVANE_SIM_ROOT";

class SimRoot {
 public:
  // The root must exist; it is made absolute and canonical.
  [[nodiscard]] static Result<SimRoot> open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path machine_file() const { return root_ / "machine.json"; }
  std::filesystem::path registry_file() const { return root_ / "registry.json"; }
  std::filesystem::path pipes_folder() const { return root_ / "pipes"; }
  std::filesystem::path drive_folder(char letter) const;

  // Maps a Windows path to its file in the root. Drive letters and names compare
  // case-insensitively (an existing entry's on-disk spelling is used); "\" and "/" both
  // separate; "." and ".." are folded. Refused with error 123: a relative or drive-relative
  // path, a UNC or device path, ".." above the drive, a name with a character Windows does
  // not allow, and a path that a symbolic link would lead out of the root.
  [[nodiscard]] Result<std::filesystem::path> map(std::string_view windows_path) const;
  // map's file and where its links lead (what std::filesystem::weakly_canonical makes of it),
  // which the check against the root has worked out already.
  struct Mapped {
    std::filesystem::path file;
    std::filesystem::path resolved;
  };
  [[nodiscard]] Result<Mapped> map_resolved(std::string_view windows_path) const;

  // The Windows path of a file inside the root ("<root>/drive_c/A" -> "C:\A"); error 123
  // for a file outside every drive folder.
  [[nodiscard]] Result<std::string> windows_path_of(const std::filesystem::path& file) const;
  // The same for a path that is absolute and canonical already (no link left to follow).
  [[nodiscard]] Result<std::string> windows_path_of_canonical(
      const std::filesystem::path& file) const;

 private:
  explicit SimRoot(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// The Windows error code for an errno value.
std::uint32_t win32_from_errno(int err);
// An OS error from errno, with the Windows code and the path it concerned.
Error os_error_from_errno(int err, std::string_view windows_path);

}  // namespace pivane::platform::sim
