/*
 * Deletes a simulated IPv6 TCP connection through a call shaped like the system's own. Loading
 * reads the machine file to decide whether the library and its export exist, then hands out an
 * object that holds just the path. Each call checks the request, reads the machine file afresh,
 * honours an injected error, splits the key into two endpoints and passes them to
 * reset_tcp_connection. As nothing is cached between the two steps, a fault edited after loading
 * still takes effect on the next call.
 */
#include "platform/sim/sim_system_libraries.hpp"

#include <algorithm>
#include <cstring>

#include "platform/sim/machine.hpp"
#include "platform/sim/sim_ip_helper.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::size_t kSocketAddressSize = 28;  // SOCKADDR_IN6

struct SocketAddress {
  RawAddress address{kAfInet6, {}};
  std::uint16_t port = 0;  // host order
};

// One SOCKADDR_IN6 of the key: family, port (network order), flow information, address, scope.
std::optional<SocketAddress> socket_address_at(std::span<const std::uint8_t> key, std::size_t at) {
  std::uint16_t family;
  std::memcpy(&family, key.data() + at, 2);
  if (family != kAfInet6) return std::nullopt;
  SocketAddress s;
  // The high byte comes first in network order: bytes 0x01 0xBB give 0x01 << 8 | 0xBB, which is
  // 443.
  s.port = static_cast<std::uint16_t>(key[at + 2] << 8 | key[at + 3]);
  std::copy_n(key.begin() + at + 8, 16, s.address.bytes.begin());
  return s;
}

class SimNsiSetAllParameters final : public NsiSetAllParameters {
 public:
  explicit SimNsiSetAllParameters(std::filesystem::path machine_file)
      : file_(std::move(machine_file)) {}

  std::uint32_t call(std::uint32_t store, std::uint32_t action,
                     std::span<const std::uint8_t> module_id, std::uint32_t object_index,
                     std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> parameters) override {
    // Only the one use the system makes of it: deleting a TCP connection of the active store.
    if (store != kNsiActiveStore || action != kNsiSetActionDelete ||
        !std::ranges::equal(module_id, kNpiMsTcpModuleId) ||
        object_index != kNsiTcpConnectionObject || key.size() != 2 * kSocketAddressSize ||
        !parameters.empty())
      return kErrorInvalidParameter;
    auto machine = load_machine(file_);
    if (!machine) return kErrorGenFailure;
    // An injected error is returned before the key is decoded, so it also wins over a key with a
    // wrong family.
    if (auto code = machine->ip_helper_faults.nsi_set_error) return *code;
    // The size check above guarantees 56 bytes, so the offsets 0 and 28 each have a whole address
    // behind them.
    auto local = socket_address_at(key, 0);
    auto remote = socket_address_at(key, kSocketAddressSize);
    if (!local || !remote) return kErrorInvalidParameter;
    return reset_tcp_connection(file_, local->address, local->port, remote->address, remote->port,
                                "NsiSetAllParameters");
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

Result<std::unique_ptr<NsiSetAllParameters>> SimSystemLibraries::load_nsi_set_all_parameters() {
  auto machine = load_machine(file_);
  if (!machine) return fail(std::move(machine.error()));
  if (machine->ip_helper_faults.nsi_missing) return fail(Error::os(win32::kModNotFound));
  if (machine->ip_helper_faults.nsi_export_missing) return fail(Error::os(win32::kProcNotFound));
  return std::make_unique<SimNsiSetAllParameters>(file_);
}

}  // namespace pivane::platform::sim
