#include "service/wfp/rule_compiler/layers.hpp"

#include <fmt/format.h>

#include "common/steering_keys.hpp"
#include "service/wfp/rule_compiler/addresses.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;

bool on_v6_layer(FilterFamily family) { return family != FilterFamily::Ipv4; }

void apply_member(FilterSpec& spec, const MemberScope& scope) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AppIdMember>)
          spec.app_id = std::visit([](const auto& e) { return AppIdCondition{e}; }, m.entry);
        else if constexpr (std::is_same_v<T, ServiceMember>) {
          if (const auto* u = std::get_if<UserSidCondition>(&m.condition))
            spec.user_sddl = u->user_sddl;
          else
            spec.app_id = std::get<ProgramAppIdCondition>(m.condition).app_id;
        } else if constexpr (std::is_same_v<T, PackageMember>)
          spec.package_sid = m.sid;
      },
      scope);
}

FilterSpec tcp_only(FilterSpec spec, fwp::MatchType match) {
  spec.protocols = std::vector<ByteCondition>{{kProtocolTcp, match}};
  return spec;
}

}  // namespace

std::string auth_connect_name(FilterFamily family, bool permit) {
  return fmt::format("Pivane - Auth Connect{} ({})", family_text(family),
                     permit ? "Permit" : "Block");
}

std::string connect_redirect_name(FilterFamily family, bool system_routed) {
  return fmt::format("Pivane - Connect Redirect{}{}", family_text(family),
                     system_routed ? " (System Routed)" : "");
}

std::string flow_established_name(FilterFamily family, bool system_routed) {
  return fmt::format("Pivane - Flow Established{}{}", family_text(family),
                     system_routed ? " (System Routed)" : "");
}

Result<FilterSpec> build_auth_connect_spec(const EntryFilter& entry, FilterAction action) {
  auto remote = build_remote_ip_conditions(entry.family, entry.match);
  if (!remote) return fail(std::move(remote.error()));
  FilterSpec spec{
      .name = entry.name,
      .description = entry.description,
      .remote_addresses = std::move(*remote),
      .layer =
          on_v6_layer(entry.family) ? fwp::kLayerAleAuthConnectV6 : fwp::kLayerAleAuthConnectV4,
      .sublayer = steering::kSublayerAuthConnect,
      .weight = entry.weight,
      .action = action,
  };
  apply_member(spec, *entry.scope);
  return spec;
}

Result<FilterSpec> build_auth_connect_spec_with_payload(const EntryFilter& entry,
                                                        FilterAction action,
                                                        std::optional<Bytes> payload) {
  auto spec = build_auth_connect_spec(entry, action);
  if (spec) spec->context_payload = std::move(payload);
  return spec;
}

Result<FilterSpec> build_connect_redirect_spec(const EntryFilter& entry, Bytes payload) {
  const bool v6 = on_v6_layer(entry.family);
  auto spec = build_auth_connect_spec_with_payload(
      entry,
      CalloutTerminating{v6 ? steering::kCalloutConnectRedirectV6
                            : steering::kCalloutConnectRedirectV4},
      std::move(payload));
  if (!spec) return spec;
  spec->layer = v6 ? fwp::kLayerAleConnectRedirectV6 : fwp::kLayerAleConnectRedirectV4;
  spec->sublayer = steering::kSublayerConnectRedirect;
  return tcp_only(std::move(*spec), fwp::MatchType::Equal);
}

Result<FilterSpec> build_flow_established_spec(const EntryFilter& entry, Bytes payload) {
  const bool v6 = on_v6_layer(entry.family);
  auto spec = build_auth_connect_spec_with_payload(
      entry,
      CalloutTerminating{v6 ? steering::kCalloutFlowEstablishedV6
                            : steering::kCalloutFlowEstablishedV4},
      std::move(payload));
  if (!spec) return spec;
  spec->layer = v6 ? fwp::kLayerAleFlowEstablishedV6 : fwp::kLayerAleFlowEstablishedV4;
  spec->sublayer = steering::kSublayerFlowEstablished;
  return tcp_only(std::move(*spec), fwp::MatchType::NotEqual);
}

std::vector<FilterSpec> build_outbound_transport_pair(bool ipv6) {
  std::string_view family = ipv6 ? " IPv6" : " IPv4";
  const Guid layer = ipv6 ? fwp::kLayerOutboundTransportV6 : fwp::kLayerOutboundTransportV4;
  std::vector<FilterSpec> pair;
  pair.push_back(FilterSpec{
      .name = fmt::format("Pivane - Outbound Transport{} (Permit TCP)", family),
      .protocols = std::vector<ByteCondition>{{kProtocolTcp, fwp::MatchType::Equal}},
      .layer = layer,
      .sublayer = steering::kSublayerOutboundTransport,
      .weight = kOutboundPermitWeight,
      .action = Permit{},
  });
  pair.push_back(FilterSpec{
      .name = fmt::format("Pivane - Outbound Transport{}", family),
      .layer = layer,
      .sublayer = steering::kSublayerOutboundTransport,
      .weight = kOutboundCalloutWeight,
      .action = CalloutTerminating{ipv6 ? steering::kCalloutOutboundTransportV6
                                        : steering::kCalloutOutboundTransportV4},
  });
  return pair;
}

}  // namespace pivane::service::wfp
