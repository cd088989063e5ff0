// A small PC for compiling rules: three adapters (the physical network, a tunnel that
// carries everything, an office VPN with a few IPv4 routes only), program files, services
// of every identity, and a text form of filter specs for hand-written expected tables.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"
#include "service/wfp/rule_compiler/targets.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp::testing {

inline std::filesystem::path steering_fixture() {
  return ::pivane::platform::sim::testing::source_dir() /
         "service/wfp/tests/fixtures/steering-pc.json";
}

inline constexpr std::uint64_t kEthernetLuid = (6ull << 48) | (1ull << 24);
inline constexpr std::uint64_t kTunnelLuid = (53ull << 48) | (2ull << 24);
inline constexpr std::uint64_t kOfficeLuid = (53ull << 48) | (3ull << 24);

network::NetworkSnapshot steering_snapshot();
rules::AdapterIdentity tunnel();
rules::AdapterIdentity office_vpn();

// "auth4 12999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app=... remote=...] -"
std::string describe(const FilterSpec& spec);
std::vector<std::string> describe(const std::vector<FilterSpec>& specs);

class CompileTest : public ::testing::Test {
 protected:
  CompileTest();
  ~CompileTest() override;

  IdentityPorts ports() {
    return IdentityPorts{*platform_.filtering, *platform_.files, *platform_.services,
                         *platform_.accounts, env_};
  }
  std::vector<std::string> warnings();

  platform::sim::testing::TempRoot sim_{steering_fixture()};
  rules::testing::MapEnvironment env_;
  platform::Platform platform_;
  network::NetworkSnapshot snapshot_ = steering_snapshot();
  Ipv4SourceMap sources_ = build_ipv4_source_map(snapshot_);
  std::shared_ptr<rules::testing::LogCapture> log_ = std::make_shared<rules::testing::LogCapture>();
};

}  // namespace pivane::service::wfp::testing
