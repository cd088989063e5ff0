// IP Helper on machine.json: adapters, routes and best routes as the file describes them,
// read again whenever the file changes; TCP resets take rows out of the file, and change
// notifications follow edits of it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/ip_helper.hpp"
#include "platform/sim/machine.hpp"

namespace pivane::platform::sim {

class SimIpHelper final : public IpHelper {
 public:
  explicit SimIpHelper(std::filesystem::path machine_file);
  ~SimIpHelper() override;

  AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                        std::size_t buffer_size) override;
  RoutesAnswer get_ip_forward_table(std::uint16_t family) override;
  BestRouteAnswer get_best_route(const RawAddress& destination) override;
  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& size,
                                       bool sorted, std::uint16_t family,
                                       std::uint32_t table_class) override;
  std::uint32_t set_tcp_entry(const RawTcpRowV4& row) override;
  NotifyAnswer notify_unicast_address_change(std::uint16_t family,
                                             ChangeCallback callback) override;
  NotifyAnswer notify_route_change(std::uint16_t family, ChangeCallback callback) override;

 private:
  struct State;
  // The machine as last read; none when machine.json cannot be read.
  std::shared_ptr<const State> current();

  std::filesystem::path file_;
  std::mutex mutex_;
  LiveMachine live_;
  std::shared_ptr<const Machine> seen_;  // what state_ was built from
  std::shared_ptr<const State> state_;
  unsigned calls_ = 0;      // adapter-list calls, for a list that grows between calls
  unsigned tcp_calls_ = 0;  // TCP table calls, likewise
};

// An address text ("10.0.0.1", "fe80::1") as a raw address; none when it does not read.
std::optional<RawAddress> parse_raw_address(std::string_view text);

inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorGenFailure = 31;

// Takes the connection with these endpoints (ports in host order) out of machine.json's
// tcp_connections and appends it to tcp_resets with `via`, the call that reset it. Answers 0,
// 1168 when the machine has no such connection, or 31 when the file cannot be read or written.
std::uint32_t reset_tcp_connection(const std::filesystem::path& machine_file,
                                   const RawAddress& local, std::uint16_t local_port,
                                   const RawAddress& remote, std::uint16_t remote_port,
                                   std::string_view via);

}  // namespace pivane::platform::sim
