// How the filtering platform tells a program's, a service's and a package's connections
// apart: application ids (device-form paths, lower-cased as the kernel does), the user-id
// descriptor of a service SID, and the SID of an app container.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/filtering.hpp"
#include "platform/processes.hpp"
#include "platform/service_control.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// UTF-16LE bytes with every code unit lower-cased.
Bytes downcase_app_id(const Bytes& utf16le);

// The program's application id, terminating NUL included. Only paths on local drives are
// looked up: rule paths come from a user-editable file and the service runs as LocalSystem.
[[nodiscard]] Result<Bytes> app_id_from_file_name(platform::fwp::FilteringPlatform& filtering,
                                                  std::string_view path);
// The folder's device-form final path, ending in exactly one backslash, without NUL.
[[nodiscard]] Result<Bytes> folder_app_id_prefix(platform::Files& files, std::string_view path);
[[nodiscard]] Result<Bytes> derive_package_sid(platform::Accounts& accounts,
                                               std::string_view family_name);
// "O:SYD:(A;;CCRC;;;S-1-5-80-...)": the descriptor that admits the service's own SID.
[[nodiscard]] Result<std::string> service_user_sddl(platform::Accounts& accounts,
                                                    std::string_view service_name);

// Who owns a connection: the program, the groups of its token and its package.
struct ProcessIdentity {
  std::string image_path;           // Win32 form, lower-cased (full Unicode mapping)
  std::string program_path;         // Win32 form, as the system names it
  std::vector<Bytes> service_sids;  // every group SID of the token, in token order
  std::optional<std::string> package_family_name;
  bool operator==(const ProcessIdentity&) const = default;
};

// None when the process has ended, cannot be opened or its path cannot be read; a token or
// package that cannot be read only leaves that part empty.
std::optional<ProcessIdentity> identify_process(platform::Processes& processes, std::uint32_t pid);

}  // namespace pivane::service::wfp
