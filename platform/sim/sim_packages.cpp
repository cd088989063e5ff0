/*
 * Serves package queries from the machine's description. Both public queries go through find(),
 * which takes one view of the machine, answers manager faults first and wraps each matching app in
 * an object of its own. Those objects let a fault recorded under a fact's name replace its value,
 * so one property can fail while the others still answer.
 */
#include "platform/sim/sim_packages.hpp"

#include "common/text.hpp"

namespace pivane::platform::sim {
namespace {

template <class T>
using Answer = std::expected<T, std::uint32_t>;

class SimAppListEntry final : public AppListEntry {
 public:
  // The fault is fixed when the list is built, so entries of one package all fail or all answer.
  SimAppListEntry(std::string aumid, std::optional<std::uint32_t> fault)
      : aumid_(std::move(aumid)), fault_(fault) {}
  Answer<std::u16string> app_user_model_id() override {
    if (fault_) return std::unexpected(*fault_);
    return utf8_to_utf16(aumid_);
  }

 private:
  std::string aumid_;
  std::optional<std::uint32_t> fault_;
};

// A copy of the package as the query found it: a later edit of the machine does not change
// a package already handed out.
class SimPackage final : public Package {
 public:
  explicit SimPackage(PackagedApp app) : app_(std::move(app)) {}

  Answer<bool> is_framework() override { return read("is_framework", app_.is_framework); }
  Answer<bool> is_resource_package() override {
    return read("is_resource_package", app_.is_resource_package);
  }
  Answer<std::u16string> id_family_name() override {
    // A fault on "id" fails both the family name and the name, and comes before a fault on either
    // one.
    if (auto f = fault("id")) return std::unexpected(*f);
    return read("family_name", utf8_to_utf16(app_.family_name));
  }
  Answer<std::u16string> id_name() override {
    if (auto f = fault("id")) return std::unexpected(*f);
    return read("name", utf8_to_utf16(app_.name));
  }
  Answer<std::u16string> display_name() override {
    // A package without a display name fails here before its faults are consulted, so this code
    // hides one set for "display_name".
    if (!app_.display_name) return std::unexpected(kHresultFail);
    return read("display_name", *app_.display_name);
  }
  Answer<std::u16string> publisher_display_name() override {
    return read("publisher_display_name", utf8_to_utf16(app_.publisher_display_name));
  }
  Answer<std::u16string> installed_path() override {
    return read("installed_path", utf8_to_utf16(app_.installed_path));
  }
  Answer<std::uint32_t> signature_kind() override {
    return read("signature_kind", app_.signature_kind);
  }
  Answer<std::vector<std::unique_ptr<AppListEntry>>> app_list_entries() override {
    // Fails the whole list, whereas a fault on "app_user_model_id" still yields entries that fail
    // when read.
    if (auto f = fault("app_list_entries")) return std::unexpected(*f);
    std::vector<std::unique_ptr<AppListEntry>> out;
    for (const auto& aumid : app_.app_list_entries)
      out.push_back(std::make_unique<SimAppListEntry>(aumid, fault("app_user_model_id")));
    return out;
  }

 private:
  std::optional<std::uint32_t> fault(const std::string& fact) const {
    auto it = app_.faults.find(fact);
    if (it == app_.faults.end()) return std::nullopt;
    return it->second;
  }
  // The value is computed by the caller before the fault is checked, so it must be obtainable even
  // when a fault will replace it.
  template <class T>
  Answer<T> read(const std::string& fact, T value) const {
    if (auto f = fault(fact)) return std::unexpected(*f);
    return value;
  }

  PackagedApp app_;
};

}  // namespace

Answer<std::vector<std::unique_ptr<Package>>> SimPackageManager::packages_for_user() {
  return find(std::nullopt);
}

Answer<std::vector<std::unique_ptr<Package>>> SimPackageManager::packages_for_user_in_family(
    std::u16string_view family_name) {
  return find(text::from_utf16_lossy(family_name));
}

Answer<std::vector<std::unique_ptr<Package>>> SimPackageManager::find(
    const std::optional<std::string>& family) {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kHresultFail);
  const auto& faults = machine->package_manager_faults;
  // A creation fault hides a find fault when both are set.
  if (faults.create_error) return std::unexpected(*faults.create_error);
  if (faults.find_error) return std::unexpected(*faults.find_error);
  std::vector<std::unique_ptr<Package>> out;
  for (const auto& app : machine->packaged_apps) {
    // Without a family every package matches. Case is ignored for ASCII letters only, and no match
    // gives an empty list, not an error.
    if (family && !text::equals_ascii_ci(app.family_name, *family)) continue;
    out.push_back(std::make_unique<SimPackage>(app));
  }
  return out;
}

}  // namespace pivane::platform::sim
