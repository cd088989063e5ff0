// Making a sim root from a machine description, and the environment its programs run with.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/error.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

// Creates `folder` (it must be missing or empty) as a sim root: machine.json copied from
// `fixture`, the drive folders with the Windows, Program Files, ProgramData and user folders
// the environment names (Program Files and the install folder secured as program folders), a
// placeholder for every program file the machine names, the packaged apps' folders with their
// manifests, the pipes folder, and registry.json seeded from the machine's registry section and the
// adapters' class keys.
[[nodiscard]] Result<SimRoot> create_root(const std::filesystem::path& folder,
                                          const std::filesystem::path& fixture);

// Gives a program folder what Windows gives Program Files: owned by Administrators, full
// control for SYSTEM and Administrators, read and execute for Users, so a standard user can
// neither plant a program there nor change one.
inline constexpr std::string_view kProgramFolderSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
[[nodiscard]] Result<> secure_program_folder(const SimRoot& root, std::string_view path);

// The variables a program on the machine starts with: the machine's environment, the few
// host variables a process needs (PATH, HOME, TZ, DISPLAY, log and sanitizer settings) and
// PIVANE_SIM_ROOT.
std::map<std::string, std::string> program_environment(const SimRoot& root, const Machine& machine);

// Windows paths of the two programs as installed.
inline constexpr std::string_view kInstallFolder = "C:\\Program Files\\Pivane";
inline constexpr std::string_view kAppImage = "C:\\Program Files\\Pivane\\pivane.exe";
inline constexpr std::string_view kServiceImage = "C:\\Program Files\\Pivane\\pivane-service.exe";

}  // namespace pivane::platform::sim
