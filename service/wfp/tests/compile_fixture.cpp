/*
 * Sets up the simulated PC that rule compiler tests run on and turns compiled filters into
 * one-line text. The network snapshot is built by hand from three adapters and their routes, while
 * files, services and accounts come from the simulated platform that the test class opens in its
 * constructor. The text form joins layer, weight, action, name, conditions and payload, and the
 * fields it leaves out are checked while it is built. Log lines go to a capture object, which must
 * be the installed one for warnings to be found in it.
 */
#include "service/wfp/tests/compile_fixture.hpp"

#include <fmt/format.h>

#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "platform/filtering.hpp"
#include "common/rules/tests/address_literals.hpp"

namespace pivane::service::wfp::testing {
namespace {

namespace fwp = platform::fwp;
using network::InterfaceInfo;
using rules::testing::v4;
using rules::testing::v6;

// A layer that is not in the table comes out as its GUID text, so an unexpected filter appears as
// a readable difference in the table and does not stop the test.
std::string layer_name(const Guid& layer) {
  struct Name {
    Guid key;
    const char* text;
  };
  static const Name names[] = {
      {fwp::kLayerAleAuthConnectV4, "auth4"},
      {fwp::kLayerAleAuthConnectV6, "auth6"},
      {fwp::kLayerAleConnectRedirectV4, "redirect4"},
      {fwp::kLayerAleConnectRedirectV6, "redirect6"},
      {fwp::kLayerAleFlowEstablishedV4, "flow4"},
      {fwp::kLayerAleFlowEstablishedV6, "flow6"},
      {fwp::kLayerOutboundTransportV4, "out4"},
      {fwp::kLayerOutboundTransportV6, "out6"},
  };
  for (const auto& n : names)
    if (n.key == layer) return n.text;
  return to_text(layer);
}

// Works on the short name from layer_name(), so "auth4" and "auth6" need a single prefix test. A
// name with none of the three prefixes, such as the GUID text of an unlisted layer, ends at the
// outbound sublayer.
Guid sublayer_of_layer(const std::string& layer) {
  if (layer.starts_with("auth")) return steering::kSublayerAuthConnect;
  if (layer.starts_with("redirect")) return steering::kSublayerConnectRedirect;
  if (layer.starts_with("flow")) return steering::kSublayerFlowEstablished;
  return steering::kSublayerOutboundTransport;
}

// Uses the same short names as the layers, so a callout put on the wrong layer can be seen within
// one line, as in "auth4 ... callout:redirect4".
std::string callout_name(const Guid& key) {
  struct Name {
    Guid key;
    const char* text;
  };
  static const Name names[] = {
      {steering::kCalloutAuthConnectV4, "auth4"},
      {steering::kCalloutAuthConnectV6, "auth6"},
      {steering::kCalloutConnectRedirectV4, "redirect4"},
      {steering::kCalloutConnectRedirectV6, "redirect6"},
      {steering::kCalloutFlowEstablishedV4, "flow4"},
      {steering::kCalloutFlowEstablishedV6, "flow6"},
      {steering::kCalloutOutboundTransportV4, "out4"},
      {steering::kCalloutOutboundTransportV6, "out6"},
  };
  for (const auto& n : names)
    if (n.key == key) return n.text;
  return to_text(key);
}

std::string utf16_text(const Bytes& b) {
  std::u16string units = text::utf16_from_le_bytes(b);
  // Drops one closing NUL, which would otherwise become part of the compared text. Bytes without
  // one pass through unchanged.
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  return text::from_utf16_lossy(units);
}

std::string address_text(const AddressCondition& c) {
  auto a4 = [](std::uint32_t v) { return rules::to_string(rules::Ipv4Addr{v}); };
  auto a6 = [](const std::array<std::uint8_t, 16>& b) {
    return rules::to_string(rules::Ipv6Addr{b});
  };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V4Address>)
          return a4(v.address);
        else if constexpr (std::is_same_v<T, V4AddrMask>)
          return a4(v.address) + "/" + a4(v.mask);
        else if constexpr (std::is_same_v<T, V4Range>)
          return a4(v.low) + ".." + a4(v.high);
        else if constexpr (std::is_same_v<T, V6Address>)
          return a6(v.address);
        else if constexpr (std::is_same_v<T, V6AddrMask>)
          return fmt::format("{}/{}", a6(v.address), v.prefix_length);
        else
          return a6(v.low) + ".." + a6(v.high);
      },
      c.value);
}

std::string payload_text(const Bytes& b) {
  // Guards the fixed indexes below, which reach up to b[31]. Another size is shown as its length,
  // so it still gives a comparable line.
  if (b.size() != 32) return fmt::format("payload of {} bytes", b.size());
  // The rule id is little-endian in bytes 8 to 11: A5 06 00 00 reads as 0x06A5, rule 1701. The
  // cast keeps the shift of the top byte unsigned.
  std::uint32_t rule = b[8] | (b[9] << 8) | (b[10] << 16) | (std::uint32_t{b[11]} << 24);
  if (b[5] == 1) return fmt::format("routed #{}", rule);
  if (b[5] == 2) return fmt::format("block #{}", rule);
  // Reached only when byte 5 is neither 1 nor 2. The IPv4 address lies in reading order, so 0A 08
  // 00 02 gives 10.8.0.2.
  if (b[6] == 4) return fmt::format("divert4 {}.{}.{}.{} #{}", b[12], b[13], b[14], b[15], rule);
  rules::Ipv6Addr a;
  std::copy(b.begin() + 12, b.begin() + 28, a.bytes.begin());
  std::uint32_t scope = b[28] | (b[29] << 8) | (b[30] << 16) | (std::uint32_t{b[31]} << 24);
  return fmt::format("divert6 {}%{} #{}", rules::to_string(a), scope, rule);
}

// The description is derived from the name, "Tunnel" giving "Tunnel Adapter". That text and "PCI"
// are repeated in tunnel() and office_vpn(), so change them together.
InterfaceInfo adapter(std::uint64_t luid, const char* guid, const char* name,
                      std::vector<rules::Ipv4Addr> v4s, std::vector<network::Ipv6AddrInfo> v6s) {
  InterfaceInfo i;
  i.adapter = {.luid = luid,
               .guid = guid,
               .name = name,
               .description = std::string(name) + " Adapter",
               .device_kind = "PCI",
               .is_enabled = true,
               .ipv4_addresses = std::move(v4s),
               .ipv6_addresses = std::move(v6s)};
  return i;
}

}  // namespace

network::NetworkSnapshot steering_snapshot() {
  using Net4 = rules::Ipv4Net;
  using Net6 = rules::Ipv6Net;
  auto ethernet =
      adapter(kEthernetLuid, "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}", "Ethernet",
              {v4("169.254.10.1"), v4("192.168.1.23")},
              {{v6("2a02:8108:1240:3c00::23"), 0, true, false}, {v6("fe80::23"), 12, true, false}});
  auto wg = adapter(kTunnelLuid, "{2D7F0C1E-8B3A-4F6D-A1E9-5C4B3A291807}", "Tunnel",
                    {v4("10.8.0.2")}, {{v6("fd00:8::2"), 0, true, false}});
  auto office = adapter(kOfficeLuid, "{9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D}", "Office VPN",
                        {v4("10.20.0.5")}, {});
  std::map<std::uint64_t, std::vector<Net4>> r4 = {
      {kEthernetLuid, {Net4{v4("0.0.0.0"), 0}, Net4{v4("192.168.1.0"), 24}}},
      {kTunnelLuid, {Net4{v4("0.0.0.0"), 1}, Net4{v4("128.0.0.0"), 1}}},
      {kOfficeLuid, {Net4{v4("10.20.0.0"), 16}, Net4{v4("172.16.0.0"), 12}}},
  };
  // The office VPN has no entry here and no IPv6 address above, which is what the tests of blocked
  // IPv6 traffic depend on.
  std::map<std::uint64_t, std::vector<Net6>> r6 = {
      {kEthernetLuid, {Net6{v6("::"), 0}}},
      {kTunnelLuid, {Net6{v6("::"), 1}, Net6{v6("8000::"), 1}}},
  };
  return network::build_snapshot({ethernet.adapter, wg.adapter, office.adapter}, r4, r6);
}

rules::AdapterIdentity tunnel() {
  return {"{2D7F0C1E-8B3A-4F6D-A1E9-5C4B3A291807}", "Tunnel", "Tunnel Adapter", "PCI"};
}
rules::AdapterIdentity office_vpn() {
  return {"{9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D}", "Office VPN", "Office VPN Adapter", "PCI"};
}

std::string describe(const FilterSpec& spec) {
  std::string layer = layer_name(spec.layer);
  // These checks cover fields that the text does not show. They are non-fatal, so the line is
  // still produced and the table comparison still runs.
  EXPECT_EQ(spec.sublayer, sublayer_of_layer(layer)) << spec.name;
  EXPECT_TRUE(spec.description.empty()) << spec.name;
  EXPECT_FALSE(spec.local_addresses || spec.destination_address_types || spec.flags) << spec.name;
  std::string action = std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Permit>)
          return "permit";
        else if constexpr (std::is_same_v<T, Block>)
          return "block";
        else if constexpr (std::is_same_v<T, CalloutTerminating>)
          return "callout:" + callout_name(a.callout_key);
        else
          return "inspect:" + callout_name(a.callout_key);
      },
      spec.action);
  std::vector<std::string> conds;
  if (const auto* e = std::get_if<AppIdExact>(&spec.app_id))
    conds.push_back("app=" + utf16_text(e->bytes));
  if (const auto* p = std::get_if<AppIdPrefix>(&spec.app_id))
    conds.push_back("app^=" + utf16_text(p->bytes));
  if (spec.user_sddl) conds.push_back("user=" + *spec.user_sddl);
  // SID bytes that cannot be turned into text show as "?", which keeps the condition visible in
  // the line.
  if (spec.package_sid)
    conds.push_back("package=" + security::sid_from_bytes(*spec.package_sid).value_or("?"));
  if (spec.remote_addresses) {
    // An empty list would print nothing and look the same as having no address condition, so it is
    // checked separately.
    EXPECT_FALSE(spec.remote_addresses->empty());
    for (const auto& c : *spec.remote_addresses) conds.push_back("remote=" + address_text(c));
  }
  if (spec.protocols)
    for (const auto& c : *spec.protocols)
      conds.push_back(
          fmt::format("proto{}{}", c.match_type == fwp::MatchType::NotEqual ? "!=" : "=", c.value));
  return fmt::format("{} {} {} \"{}\" [{}] {}", layer, spec.weight, action, spec.name,
                     fmt::join(conds, " "),
                     spec.context_payload ? payload_text(*spec.context_payload) : "-");
}

std::vector<std::string> describe(const std::vector<FilterSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(describe(s));
  return out;
}

CompileTest::CompileTest() {
  env_.values["SystemRoot"] = R"(C:\Windows)";
  auto platform = platform::sim::open_platform(sim_.root());
  // Fatal gtest assertions cannot be used in a constructor, so a platform that does not open is
  // reported by throwing.
  if (!platform) throw std::runtime_error(platform.error().chain());
  platform_ = std::move(*platform);
  log::install(log_, log::Filter::parse("info"));
}

// Ends logging into the capture, whether it is the first one or one that a test installed later.
CompileTest::~CompileTest() { log::uninstall(); }

// Reads the capture that log_ holds now and keeps the order of logging, so callers compare both
// the text and the order of warnings.
std::vector<std::string> CompileTest::warnings() {
  std::vector<std::string> out;
  for (auto& l : log_->lines())
    if (l.starts_with("WARN")) out.push_back(l);
  return out;
}

}  // namespace pivane::service::wfp::testing
