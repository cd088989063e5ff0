// Owners and access lists on the sim root: a store in security.json keyed by each object's
// device and inode, so a record follows the object itself, not its name. A folder without a
// record is owned by Administrators when root made it and by the signed-in user otherwise,
// and has no access list (a null one, as Windows reads it: everyone may do everything).
// Securing a folder also gives it the POSIX permissions its access list means.
#pragma once

#include "platform/file_security.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/sim_access.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimFileSecurity final : public FileSecurity {
 public:
  explicit SimFileSecurity(SimRoot root);
  Result<PathKind> path_kind(std::string_view path) override;
  Result<> remove_link(std::string_view path) override;
  Result<> create_secured_folder(std::string_view path,
                                 const security::SecurityDescriptor& descriptor) override;
  Result<std::unique_ptr<SecuredFolder>> open_folder(std::string_view path) override;
  Result<> enable_privilege(std::string_view name) override;

  // What the store holds for an object: its owner and access list in string form.
  [[nodiscard]] Result<security::SecurityDescriptor> descriptor_of(std::string_view path);
  // Sets an object's owner in the store, as another account taking it would.
  [[nodiscard]] Result<> assign_owner(std::string_view path, std::string_view sid);

 private:
  SimRoot root_;
  LockedJsonFile store_;
};

}  // namespace pivane::platform::sim
