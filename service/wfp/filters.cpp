#include "service/wfp/filters.hpp"

#include <fmt/format.h>

#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;

fwp::ConditionValue address_value(const AddressCondition& c) {
  return std::visit(
      [](const auto& v) -> fwp::ConditionValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V4Address>)
          return v.address;
        else if constexpr (std::is_same_v<T, V4AddrMask>)
          return fwp::V4AddrAndMask{v.address, v.mask};
        else if constexpr (std::is_same_v<T, V4Range>)
          return fwp::RangeValue{v.low, v.high};
        else if constexpr (std::is_same_v<T, V6Address>)
          return fwp::ByteArray16{v.address};
        else if constexpr (std::is_same_v<T, V6AddrMask>)
          return fwp::V6AddrAndMask{v.address, v.prefix_length};
        else
          return fwp::RangeValue{fwp::ByteArray16{v.low}, fwp::ByteArray16{v.high}};
      },
      c.value);
}

}  // namespace

Result<Bytes> build_filter_security_descriptor(std::string_view sddl) {
  auto failed = [&] {
    return fail(fmt::format("Failed to build a security descriptor from '{}': {}", sddl,
                            win32_message(win32::kInvalidParameter)));
  };
  auto descriptor = security::parse_sddl(sddl);
  if (!descriptor) return failed();
  auto bytes = security::to_self_relative(*descriptor);
  if (!bytes) return failed();
  return std::move(*bytes);
}

Result<std::vector<fwp::FilterCondition>> filter_conditions(const FilterSpec& spec) {
  std::vector<fwp::FilterCondition> out;
  // 1. Application id: equal, or the range that holds every id beginning with the prefix.
  if (const auto* exact = std::get_if<AppIdExact>(&spec.app_id))
    out.push_back({fwp::kConditionAleAppId, fwp::MatchType::Equal, fwp::ByteBlob{exact->bytes}});
  if (const auto* prefix = std::get_if<AppIdPrefix>(&spec.app_id)) {
    Bytes high = prefix->bytes;
    high.push_back(0xFF);
    high.push_back(0xFF);
    out.push_back({fwp::kConditionAleAppId, fwp::MatchType::Range,
                   fwp::RangeValue{fwp::ByteBlob{prefix->bytes}, fwp::ByteBlob{std::move(high)}}});
  }
  // 2. A service's connections: the token must be granted access by the descriptor.
  if (spec.user_sddl) {
    auto descriptor = build_filter_security_descriptor(*spec.user_sddl);
    if (!descriptor) return fail(std::move(descriptor.error()));
    out.push_back({fwp::kConditionAleUserId, fwp::MatchType::Equal,
                   fwp::SecurityDescriptorValue{std::move(*descriptor)}});
  }
  // 3. The app container; the engine gets its own copy of the SID.
  if (spec.package_sid)
    out.push_back({fwp::kConditionAlePackageId, fwp::MatchType::Equal,
                   fwp::SidValue{Bytes(*spec.package_sid)}});
  // 4.-8. Addresses, address types, protocols and flags, each list in order.
  if (spec.remote_addresses)
    for (const auto& c : *spec.remote_addresses)
      out.push_back({fwp::kConditionIpRemoteAddress, c.match_type, address_value(c)});
  if (spec.local_addresses)
    for (const auto& c : *spec.local_addresses)
      out.push_back({fwp::kConditionIpLocalAddress, c.match_type, address_value(c)});
  if (spec.destination_address_types)
    for (const auto& c : *spec.destination_address_types)
      out.push_back({fwp::kConditionIpDestinationAddressType, c.match_type, c.value});
  if (spec.protocols)
    for (const auto& c : *spec.protocols)
      out.push_back({fwp::kConditionIpProtocol, c.match_type, c.value});
  if (spec.flags)
    for (std::uint32_t f : *spec.flags)
      out.push_back({fwp::kConditionFlags, fwp::MatchType::FlagsAllSet, f});
  return out;
}

Result<std::uint64_t> add_filter(fwp::FilteringSession& session, FilterSpec spec,
                                 std::optional<Guid> context_key) {
  auto conditions = filter_conditions(spec);
  if (!conditions) return fail(std::move(conditions.error()));
  auto key = random_guid();
  if (!key) return fail(std::move(key.error()));
  fwp::Filter filter{
      .key = *key,
      .name = text::to_utf16(spec.name),
      .description = text::to_utf16(spec.description),
      .flags = context_key ? fwp::kFilterFlagHasProviderContext : 0,
      .provider_key = steering::kProviderKey,
      .layer = spec.layer,
      .sublayer = spec.sublayer,
      .weight = spec.weight,
      .conditions = std::move(*conditions),
      .provider_context_key = context_key.value_or(Guid{}),
  };
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Permit>)
          filter.action = fwp::ActionType::Permit;
        else if constexpr (std::is_same_v<T, Block>)
          filter.action = fwp::ActionType::Block;
        else if constexpr (std::is_same_v<T, CalloutTerminating>) {
          filter.action = fwp::ActionType::CalloutTerminating;
          filter.callout_key = a.callout_key;
        } else {
          filter.action = fwp::ActionType::CalloutInspection;
          filter.callout_key = a.callout_key;
        }
      },
      spec.action);
  auto id = session.add_filter(filter);
  if (!id)
    return fail(fmt::format("Failed to add filter '{}': {}", spec.name, code_text(id.error())));
  return *id;
}

Result<std::uint64_t> add_inspection_filter(fwp::FilteringSession& session, std::string_view name,
                                            std::string_view description, const Guid& layer,
                                            const Guid& sublayer, std::uint64_t weight,
                                            const Guid& callout_key, const Guid& provider_key,
                                            const Guid& context_key) {
  auto key = random_guid();
  if (!key) return fail(std::move(key.error()));
  fwp::Filter filter{
      .key = *key,
      .name = text::to_utf16(name),
      .description = text::to_utf16(description),
      .flags = fwp::kFilterFlagHasProviderContext,
      .provider_key = provider_key,
      .layer = layer,
      .sublayer = sublayer,
      .weight = weight,
      .action = fwp::ActionType::CalloutInspection,
      .callout_key = callout_key,
      .provider_context_key = context_key,
  };
  auto id = session.add_filter(filter);
  if (!id)
    return fail(fmt::format("Failed to add inspection filter '{}' with provider context: {}", name,
                            code_text(id.error())));
  return *id;
}

}  // namespace pivane::service::wfp
