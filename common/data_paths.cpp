/*
 * Works out where the data files live and reads them under a size limit. Each path is derived from
 * the environment on every call and nothing is cached, so callers agree on the folder as long as
 * the environment gives the same value.
 */
#include "common/data_paths.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"

namespace pivane {

std::string data_folder_path(const platform::Environment& env) {
  auto program_data = env.get("ProgramData");
  // A missing or relative value gives way to the fixed path, so the folder does not depend on the
  // current directory.
  if (!program_data || !winpath::is_absolute(*program_data)) program_data = "C:\\ProgramData";
  return winpath::join(*program_data, "Pivane");
}

std::string rules_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "rules.json");
}
std::string interfaces_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "interfaces.json");
}
std::string settings_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "settings.json");
}
std::string app_state_path(const platform::Environment& env) {
  return winpath::join(data_folder_path(env), "app-state.json");
}

Result<std::string> read_data_file(platform::Files& files, std::string_view path,
                                   std::uint64_t max_bytes) {
  auto text = files.read(path, max_bytes);
  if (text) return text;
  // Only the too-large error gets a new text, one that names the limit.
  if (text.error().os_code() != win32::kFileTooLarge) return fail(text.error().without_context());
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // A limit of 2097152 is reported as 2 MiB, while 1500000 is no whole multiple and is given in
  // bytes.
  return fail(Error::os(win32::kFileTooLarge,
                        max_bytes % kMiB == 0
                            ? fmt::format("The file is larger than {} MiB.", max_bytes / kMiB)
                            : fmt::format("The file is larger than {} bytes.", max_bytes)));
}

Result<std::string> ensure_data_dir(const platform::Environment& env, platform::Files& files) {
  std::string folder = data_folder_path(env);
  if (auto made = files.create_directories(folder); !made) return fail(std::move(made.error()));
  return folder;
}

}  // namespace pivane
