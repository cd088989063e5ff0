// Resetting the established TCP connections that new rules place elsewhere, so that their
// programs reconnect under the new filters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "platform/files.hpp"
#include "platform/ip_helper.hpp"
#include "platform/processes.hpp"
#include "platform/service_control.hpp"
#include "platform/system_libraries.hpp"
#include "service/tcp_table.hpp"
#include "service/wfp/process_identity.hpp"
#include "service/wfp/rule_compiler/targets.hpp"

namespace pivane::service::wfp {

// Called for every reset connection whose placement names a rule.
using RecordConnectionReset = std::function<void(std::uint32_t rule_id, const std::string& image_path,
                                                 const tcp_table::IpAddress& remote, std::uint16_t remote_port)>;

struct TeardownPorts {
  platform::IpHelper& ip;
  platform::SystemLibraries& libraries;
  platform::Processes& processes;
  platform::Files& files;
  platform::ServiceControl& services;
  RecordConnectionReset record_reset;  // empty: resets are not recorded
};

struct TeardownCounts {
  std::uint64_t examined = 0;
  std::uint64_t reset = 0;
  std::uint64_t failed = 0;
  bool operator==(const TeardownCounts&) const = default;
};

// Errors only when the IPv4 connection table cannot be read.
[[nodiscard]] Result<TeardownCounts> teardown_moved_connections(const rules::RulesConfig& new_rules,
                                                               const rules::RulesConfig* previous_rules,
                                                               const Ipv4SourceMap& sources,
                                                               const network::NetworkSnapshot& snapshot,
                                                               TeardownPorts ports);

}  // namespace pivane::service::wfp
