// Owners and access lists of files and folders through the security calls on handles. A
// folder is opened once for reading its descriptor, without following a reparse point; a
// change reopens that same handle (ReOpenFile) for the right it needs, so it reaches the
// object that was checked, and a privilege enabled after opening still counts.
#pragma once

#include "platform/file_security.hpp"

namespace pivane::platform::w32 {

class Win32FileSecurity final : public FileSecurity {
 public:
  Win32FileSecurity() = default;

  // Every reparse point (symbolic link, junction, ...) is a Link.
  Result<PathKind> path_kind(std::string_view path) override;
  // Deleted through a handle to the reparse point itself; anything else is refused (4390).
  Result<> remove_link(std::string_view path) override;
  // CreateDirectoryW with the descriptor Windows parses from its string form.
  Result<> create_secured_folder(std::string_view path,
                                 const security::SecurityDescriptor& descriptor) override;
  // A file at the path is error 267.
  Result<std::unique_ptr<SecuredFolder>> open_folder(std::string_view path) override;
  // 1313 for a name the system does not know, 1300 for a privilege the token does not hold.
  Result<> enable_privilege(std::string_view name) override;
};

}  // namespace pivane::platform::w32
