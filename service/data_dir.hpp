// The data folder the service works in, made safe before use: a real folder (not a planted
// link), owned by Administrators or SYSTEM, with one fixed protected access list.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/file_security.hpp"

namespace pivane::service {

// SYSTEM and Administrators full access, inherited; signed-in users may create and change
// files inside but not replace the folder itself.
inline constexpr std::string_view kDataDirSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;AU)(A;OICIIO;0x1301bf;;;AU)";

bool is_accepted_owner(std::string_view sid);
[[nodiscard]] Result<> provision_data_dir(platform::FileSecurity& security,
                                          const platform::Environment& env);

}  // namespace pivane::service
