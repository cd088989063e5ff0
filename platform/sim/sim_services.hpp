// The service control manager on the sim root's shared database (scm.json, locked), seeded
// from the services of machine.json; and account look-ups that know the services' SIDs.
#pragma once

#include <filesystem>
#include <thread>

#include "platform/service_control.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_access.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

// The manager as the caller with `token` sees it: opening the manager or a service checks the
// rights asked for against its access list, and every call the rights of its handle (5 when
// one is missing), as Windows does.
class SimServiceControl final : public ServiceControl {
 public:
  explicit SimServiceControl(SimRoot root, AccessToken caller = user_token(true))
      : root_(std::move(root)), caller_(std::move(caller)) {}
  Result<std::unique_ptr<ScManager>> open_manager(std::uint32_t access) override;

 private:
  SimRoot root_;
  AccessToken caller_;
};

// The service side: run only in a process the sim manager started for the service (it sets
// PIVANE_SIM_SERVICE, and PIVANE_SIM_SERVICE_INSTANCE for the launch whose record the status
// reports may change). Controls arrive on a socket in the root's pipes folder.
class SimServiceDispatcher final : public ServiceDispatcher {
 public:
  explicit SimServiceDispatcher(SimRoot root) : root_(std::move(root)) {}
  ~SimServiceDispatcher() override;
  Result<> run(std::string_view name, std::function<void()> service_main) override;
  Result<std::unique_ptr<StatusHandle>> register_handler(
      std::string_view name, std::function<std::uint32_t(std::uint32_t)> handler) override;

 private:
  SimRoot root_;
  int listen_fd_ = -1;
  std::thread listener_;
};

class SimAccounts final : public Accounts {
 public:
  explicit SimAccounts(SimRoot root) : root_(std::move(root)) {}
  Result<std::vector<std::uint8_t>> lookup_account_name(std::string_view account) override;
  Result<std::vector<std::uint8_t>> derive_app_container_sid(std::string_view name) override;

 private:
  SimRoot root_;
};

// The services on the machine: scm.json when it exists, else those of machine.json.
[[nodiscard]] Result<std::vector<Service>> load_service_database(const SimRoot& root);
// The same as the process last parsed it, shared, for callers that only look.
[[nodiscard]] Result<std::shared_ptr<const std::vector<Service>>> shared_service_database(
    const SimRoot& root);
// Writes scm.json from the services given (pivane-sim create does this once).
[[nodiscard]] Result<> write_service_database(const SimRoot& root,
                                              const std::vector<Service>& services);

// The service SID Windows derives for "NT SERVICE\<name>": S-1-5-80 followed by the SHA-1 of
// the upper-case name in UTF-16LE as five 32-bit little-endian sub-authorities.
std::vector<std::uint8_t> service_sid_bytes(std::string_view service_name);
// The app container SID Windows derives from a package family name.
std::vector<std::uint8_t> app_container_sid_bytes(std::string_view name);

}  // namespace pivane::platform::sim
