#include "service/wfp/rule_compiler/addresses.hpp"

#include <fmt/format.h>

namespace pivane::service::wfp {
namespace {

using platform::fwp::MatchType;
using rules::Ipv4Addr;
using rules::Ipv6Addr;

std::uint32_t v4_mask(std::uint8_t prefix) {
  return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
}

std::array<std::uint8_t, 16> mapped(std::uint32_t v4) {
  return Ipv6Addr::from_ipv4_mapped(Ipv4Addr{v4}).bytes;
}

std::array<std::uint8_t, 16> clear_host_bits(std::array<std::uint8_t, 16> a, unsigned prefix) {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned first_bit = i * 8;
    if (first_bit >= prefix)
      a[i] = 0;
    else if (prefix - first_bit < 8)
      a[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - first_bit)));
  }
  return a;
}

std::vector<AddressCondition> one(AddressCondition c) { return {std::move(c)}; }

// Checked before any shift: a prefix above 32 has no mask.
Result<> check_v4_prefix(std::uint8_t prefix) {
  if (prefix > 32) return fail(fmt::format("Invalid IPv4 prefix length: {}", prefix));
  return {};
}

Result<std::vector<AddressCondition>> plain(FilterFamily family,
                                            const rules::RuleMatchType& match) {
  const bool v4_family = family == FilterFamily::Ipv4;
  if (const auto* a = std::get_if<rules::RemoteIpv4Address>(&match); a && v4_family)
    return one({MatchType::Equal, V4AddrMask{a->addr.value, 0xFFFFFFFFu}});
  if (const auto* s = std::get_if<rules::RemoteIpv4Subnet>(&match); s && v4_family) {
    if (auto ok = check_v4_prefix(s->net.prefix); !ok) return fail(std::move(ok.error()));
    std::uint32_t mask = v4_mask(s->net.prefix);
    return one({MatchType::Equal, V4AddrMask{s->net.addr.value & mask, mask}});
  }
  if (const auto* r = std::get_if<rules::RemoteIpv4Range>(&match); r && v4_family) {
    if (r->range.end < r->range.start)
      return fail(fmt::format("Invalid IPv4 range: {} > {}", rules::to_string(r->range.start),
                              rules::to_string(r->range.end)));
    return one({MatchType::Range, V4Range{r->range.start.value, r->range.end.value}});
  }
  if (const auto* a = std::get_if<rules::RemoteIpv6Address>(&match); a && !v4_family)
    return one({MatchType::Equal, V6AddrMask{a->addr.bytes, 128}});
  if (const auto* s = std::get_if<rules::RemoteIpv6Subnet>(&match); s && !v4_family) {
    if (s->net.prefix > 128)
      return fail(fmt::format("Invalid IPv6 prefix length: {}", s->net.prefix));
    return one({MatchType::Equal,
                V6AddrMask{clear_host_bits(s->net.addr.bytes, s->net.prefix), s->net.prefix}});
  }
  if (const auto* r = std::get_if<rules::RemoteIpv6Range>(&match); r && !v4_family) {
    // Byte-wise comparison of network-order bytes is the 128-bit unsigned comparison.
    if (r->range.end.bytes < r->range.start.bytes)
      return fail(fmt::format("Invalid IPv6 range: {} > {}", rules::to_string(r->range.start),
                              rules::to_string(r->range.end)));
    return one({MatchType::Range, V6Range{r->range.start.bytes, r->range.end.bytes}});
  }
  if (v4_family)
    return fail(fmt::format("build_remote_ip_condition_ipv4 called with non-v4 match: {}",
                            rules::diagnostic_text(match)));
  return fail(fmt::format("build_remote_ip_condition_ipv6 called with non-v6 match: {}",
                          rules::diagnostic_text(match)));
}

Result<std::vector<AddressCondition>> ipv4_mapped(const rules::RuleMatchType& match) {
  if (const auto* a = std::get_if<rules::RemoteIpv4Address>(&match))
    return one({MatchType::Equal, V6AddrMask{mapped(a->addr.value), 128}});
  if (const auto* s = std::get_if<rules::RemoteIpv4Subnet>(&match)) {
    if (auto ok = check_v4_prefix(s->net.prefix); !ok) return fail(std::move(ok.error()));
    std::uint32_t mask = v4_mask(s->net.prefix);
    return one({MatchType::Equal, V6AddrMask{mapped(s->net.addr.value & mask),
                                             static_cast<std::uint8_t>(s->net.prefix + 96)}});
  }
  if (const auto* r = std::get_if<rules::RemoteIpv4Range>(&match)) {
    auto low = Ipv6Addr{mapped(r->range.start.value)}, high = Ipv6Addr{mapped(r->range.end.value)};
    if (r->range.end < r->range.start)
      return fail(fmt::format("Invalid IPv6 range: {} > {}", rules::to_string(low),
                              rules::to_string(high)));
    return one({MatchType::Range, V6Range{low.bytes, high.bytes}});
  }
  return fail(fmt::format("build_remote_ip_condition_mapped called with non-v4 match: {}",
                          rules::diagnostic_text(match)));
}

}  // namespace

Result<std::optional<std::vector<AddressCondition>>> build_remote_ip_conditions(
    FilterFamily family, const std::optional<rules::RuleMatchType>& match) {
  if (!match) {
    if (family != FilterFamily::Ipv4Mapped) return std::optional<std::vector<AddressCondition>>{};
    return std::optional{one({MatchType::Equal, V6AddrMask{mapped(0), 96}})};
  }
  auto conditions =
      family == FilterFamily::Ipv4Mapped ? ipv4_mapped(*match) : plain(family, *match);
  if (!conditions) return fail(std::move(conditions.error()));
  return std::optional{std::move(*conditions)};
}

}  // namespace pivane::service::wfp
