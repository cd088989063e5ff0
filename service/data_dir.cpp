#include "service/data_dir.hpp"

#include <fmt/format.h>

#include "common/data_paths.hpp"
#include "common/log.hpp"
#include "common/security_descriptor.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kDataDirLog = "pivane_service::data_dir";

}  // namespace

bool is_accepted_owner(std::string_view sid) {
  return sid == security::kAdministrators || sid == security::kLocalSystem;
}

Result<> provision_data_dir(platform::FileSecurity& fs, const platform::Environment& env) {
  const std::string path = data_folder_path(env);
  auto descriptor = security::parse_sddl(kDataDirSddl);
  if (!descriptor) return fail(std::move(descriptor.error()));

  // 1. A real folder at the path, made when missing and restored when replaced by a link.
  auto kind = fs.path_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  switch (*kind) {
    case platform::PathKind::Missing:
      if (auto made = fs.create_secured_folder(path, *descriptor); !made)
        return fail(std::move(made.error()));
      break;
    case platform::PathKind::Link:
      log::warn(kDataDirLog,
                "The data folder had been replaced by a link; restoring a real folder");
      if (auto removed = fs.remove_link(path); !removed) return fail(std::move(removed.error()));
      if (auto made = fs.create_secured_folder(path, *descriptor); !made)
        return fail(std::move(made.error()));
      break;
    case platform::PathKind::File:
      return fail(fmt::format("{} is not a folder", path));
    case platform::PathKind::Folder:
      break;
  }

  // 2. Open it once without following a link; everything after goes through that handle.
  auto folder = fs.open_folder(path);
  if (!folder) return fail(std::move(folder.error()).context("could not secure the data folder"));
  auto secured = [&]() -> Result<> {
    auto owner = (*folder)->owner();
    if (!owner) return fail(std::move(owner.error()));
    if (!is_accepted_owner(*owner)) {
      log::warn(kDataDirLog, "The data folder was owned by another account; taking it back");
      if (auto p = fs.enable_privilege("SeTakeOwnershipPrivilege"); !p) return p;
      if (auto o = (*folder)->set_owner(security::kAdministrators); !o) return o;
    }
    return (*folder)->set_dacl(*descriptor->dacl);
  }();
  // 3. A folder whose access list could not be replaced is not safe, whoever owns it: users
  //    might be able to replace what the service reads.
  if (!secured) return fail(std::move(secured.error()).context("could not secure the data folder"));

  // 4. Verify through the same handle.
  auto owner = (*folder)->owner();
  if (!owner) return fail(std::move(owner.error()));
  if (!is_accepted_owner(*owner))
    return fail("the data folder is not a real folder owned by Administrators or SYSTEM");
  return {};
}

}  // namespace pivane::service
