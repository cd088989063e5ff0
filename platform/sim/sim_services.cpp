#include "platform/sim/sim_services.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/sha1.hpp"

namespace pivane::platform::sim {
namespace {

std::filesystem::path database_file(const SimRoot& root) { return root.path() / "scm.json"; }

class SimService final : public ScService {
 public:
  explicit SimService(Service s) : s_(std::move(s)) {}
  Result<ServiceConfigInfo> query_config() override {
    if (!s_.config_readable) return fail(Error::os(win32::kAccessDenied));
    ServiceConfigInfo c;
    c.service_type = s_.type;
    c.start_type = s_.start_type;
    c.error_control = s_.error_control;
    c.binary_path_name = text::to_utf16(s_.binary_path_name);
    for (const auto& d : s_.dependencies) c.dependencies.push_back(text::to_utf16(d));
    c.account = text::to_utf16(s_.account);
    c.display_name = s_.display_name;
    return c;
  }
  Result<std::uint32_t> query_sid_type() override {
    if (!s_.config_readable) return fail(Error::os(win32::kAccessDenied));
    return s_.service_sid_type;
  }

 private:
  Service s_;
};

class SimManager final : public ScManager {
 public:
  explicit SimManager(std::vector<Service> services) : services_(std::move(services)) {}
  Result<std::vector<ServiceStatusEntry>> enumerate(std::uint32_t type_filter) override {
    std::vector<const Service*> listed;
    for (const auto& s : services_)
      if (s.type & type_filter) listed.push_back(&s);
    // The manager lists services by key name, ignoring case.
    std::stable_sort(listed.begin(), listed.end(), [](const Service* a, const Service* b) {
      return winpath::to_upper(a->name) < winpath::to_upper(b->name);
    });
    std::vector<ServiceStatusEntry> out;
    for (const Service* s : listed)
      out.push_back({text::to_utf16(s->name), s->display_name, s->type, s->state, s->pid});
    return out;
  }
  Result<std::unique_ptr<ScService>> open_service(std::string_view name, std::uint32_t) override {
    for (const auto& s : services_)
      if (winpath::iequals(s.name, name)) return std::unique_ptr<ScService>(std::make_unique<SimService>(s));
    return fail(Error::os(kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."));
  }

 private:
  std::vector<Service> services_;
};

}  // namespace

Result<std::vector<Service>> load_service_database(const SimRoot& root) {
  const auto file = database_file(root);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    auto machine = load_machine(root.machine_file());
    if (!machine) return fail(std::move(machine.error()));
    return machine->services;
  }
  auto doc = LockedJsonFile(file).read();
  if (!doc) return fail(std::move(doc.error()));
  std::vector<Service> out;
  const json::Json* list = json::find(*doc, "services");
  if (list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto s = parse_service((*list)[i], fmt::format("{}: services[{}]", file.string(), i));
      if (!s) return fail(std::move(s.error()));
      out.push_back(std::move(*s));
    }
  }
  return out;
}

Result<> write_service_database(const SimRoot& root, const std::vector<Service>& services) {
  return LockedJsonFile(database_file(root)).update([&](json::Json& doc) -> Result<> {
    json::Json list = json::Json::array();
    for (const auto& s : services) list.push_back(service_to_json(s));
    doc["services"] = std::move(list);
    return {};
  });
}

Result<std::unique_ptr<ScManager>> SimServiceControl::open_manager(std::uint32_t) {
  auto services = load_service_database(root_);
  if (!services) return fail(std::move(services.error()));
  return std::unique_ptr<ScManager>(std::make_unique<SimManager>(std::move(*services)));
}

std::vector<std::uint8_t> service_sid_bytes(std::string_view service_name) {
  // The upper-case name as UTF-16LE bytes.
  std::u16string upper = text::to_utf16(winpath::to_upper(service_name));
  std::string bytes;
  for (char16_t u : upper) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  auto digest = sha1(bytes);
  // Revision 1, six sub-authorities, the NT authority (5), then 80 and the digest's words.
  std::vector<std::uint8_t> sid = {1, 6, 0, 0, 0, 0, 0, 5, 80, 0, 0, 0};
  sid.insert(sid.end(), digest.begin(), digest.end());
  return sid;
}

Result<std::vector<std::uint8_t>> SimAccounts::lookup_account_name(std::string_view account) {
  constexpr std::string_view kPrefix = "NT SERVICE\\";
  auto unknown = [&] {
    return fail(Error::os(kErrorNoneMapped, "No mapping between account names and security IDs was done."));
  };
  if (!winpath::starts_with_ci(account, kPrefix)) return unknown();
  std::string_view name = account.substr(kPrefix.size());
  if (winpath::iequals(name, "ALL SERVICES")) return std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 80, 0, 0, 0};
  auto services = load_service_database(root_);
  if (!services) return fail(std::move(services.error()));
  for (const auto& s : *services)
    if (winpath::iequals(s.name, name)) return service_sid_bytes(s.name);
  return unknown();
}

}  // namespace pivane::platform::sim
