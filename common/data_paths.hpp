// The machine-wide data folder and the files in it that both programs share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane {

// "Pivane" in the folder named by ProgramData, else in C:\ProgramData. A value that is
// empty or not an absolute path counts as unset, so the files never land in whatever folder
// the process happens to run in.
std::string data_folder_path(const platform::Environment& env);
std::string rules_path(const platform::Environment& env);
std::string interfaces_path(const platform::Environment& env);
std::string settings_path(const platform::Environment& env);
std::string app_state_path(const platform::Environment& env);

// The largest file each reader of the data folder takes, far above any real one: a larger
// file is refused rather than read whole into memory.
inline constexpr std::uint64_t kMaxRulesFileBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxSettingsFileBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxInterfacesFileBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMaxAppStateFileBytes = std::uint64_t{1} << 20;

// Reads a file of the data folder within `max_bytes`. The port's error comes back without
// its context; a file over the bound says so with the bound ("larger than 64 MiB", error 223).
[[nodiscard]] Result<std::string> read_data_file(platform::Files& files, std::string_view path,
                                                 std::uint64_t max_bytes);

// Creates the data folder and its missing parents; an existing folder is success. The
// operating-system error is returned unchanged and nothing is logged.
[[nodiscard]] Result<std::string> ensure_data_dir(const platform::Environment& env,
                                                  platform::Files& files);

}  // namespace pivane
