// Owners and access lists of files and folders. A folder is checked and secured through one
// handle opened without following links, so it cannot be swapped for a link in between.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/security_descriptor.hpp"

namespace pivane::platform {

// What a path is, read without following a link at its end.
enum class PathKind { Missing, Folder, Link, File };

class SecuredFolder {
 public:
  virtual ~SecuredFolder() = default;
  [[nodiscard]] virtual Result<std::string> owner() = 0;  // the owner's SID
  // The owner and the access list as the folder holds them (no access list part: a null
  // list, which grants everyone everything).
  [[nodiscard]] virtual Result<security::SecurityDescriptor> descriptor() = 0;
  [[nodiscard]] virtual Result<> set_owner(std::string_view sid) = 0;
  // Replaces the access list; owner and group stay.
  [[nodiscard]] virtual Result<> set_dacl(const security::Acl& acl) = 0;
};

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  [[nodiscard]] virtual Result<PathKind> path_kind(std::string_view path) = 0;
  // Removes a link (or junction) without touching its target.
  [[nodiscard]] virtual Result<> remove_link(std::string_view path) = 0;
  // Creates the last component of the path with the descriptor; the parent must exist.
  [[nodiscard]] virtual Result<> create_secured_folder(
      std::string_view path, const security::SecurityDescriptor& descriptor) = 0;
  // Opens a real folder; a link at the path is refused (error 4393, a reparse point).
  [[nodiscard]] virtual Result<std::unique_ptr<SecuredFolder>> open_folder(
      std::string_view path) = 0;
  // Enables a privilege in the process's own token ("SeTakeOwnershipPrivilege").
  [[nodiscard]] virtual Result<> enable_privilege(std::string_view name) = 0;
};

}  // namespace pivane::platform
