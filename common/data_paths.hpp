// The machine-wide data folder and the files in it that both programs share.
#pragma once

#include <string>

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

// Creates the data folder and its missing parents; an existing folder is success. The
// operating-system error is returned unchanged and nothing is logged.
[[nodiscard]] Result<std::string> ensure_data_dir(const platform::Environment& env, platform::Files& files);

}  // namespace pivane
