#include "service/wfp/provider.hpp"

#include <fmt/format.h>

#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {

namespace fwp = platform::fwp;

namespace {
constexpr std::string_view kHeldElsewhere =
    "Another Pivane filtering session is registered - traffic steering is not in force; "
    "restart the machine if this persists";
}  // namespace

const std::array<SublayerSpec, 6> kSteeringSublayers = {{
    {"Pivane - Resource Assignment Sublayer", "Groups Pivane resource-assignment filters",
     steering::kSublayerResourceAssignment, 0xFFFF},
    {"Pivane - Connect Redirect Sublayer", "Groups Pivane connect-redirect filters",
     steering::kSublayerConnectRedirect, 0xFFFF},
    {"Pivane - Flow Established Sublayer", "Groups Pivane flow-established filters",
     steering::kSublayerFlowEstablished, 0xFFFF},
    {"Pivane - Outbound Transport Sublayer", "Groups Pivane outbound-transport filters",
     steering::kSublayerOutboundTransport, 0xFFFF},
    {"Pivane - Endpoint Closure Sublayer", "Groups Pivane endpoint-closure filters",
     steering::kSublayerEndpointClosure, 0xFFFF},
    {"Pivane - Auth Connect Sublayer",
     "Groups Pivane fail-closed permit/block enforcement filters at AUTH_CONNECT",
     steering::kSublayerAuthConnect, 0xFFFF},
}};

Result<> add_steering_provider(fwp::FilteringSession& session) {
  fwp::Provider provider{
      .key = steering::kProviderKey,
      .name = u"Pivane",
      .description = u"Pivane split-tunnel WFP provider",
      .flags = 0,
  };
  std::uint32_t code = session.add_provider(provider);
  if (code == 0) return {};
  if (code == fwp::kAlreadyExists)
    return fail(fmt::format("{}: FwpmProviderAdd0 failed: {}", kHeldElsewhere, code_text(code)));
  return fail(fmt::format("FwpmProviderAdd0 failed: {}", code_text(code)));
}

bool provider_held_elsewhere(const Error& error) {
  return error.root_cause().starts_with(kHeldElsewhere);
}

Result<> add_sublayer(fwp::FilteringSession& session, const SublayerSpec& spec) {
  fwp::Sublayer sublayer{
      .key = spec.key,
      .name = text::to_utf16(spec.name),
      .description = text::to_utf16(spec.description),
      .flags = 0,
      .provider_key = steering::kProviderKey,
      .weight = spec.weight,
  };
  if (std::uint32_t code = session.add_sublayer(sublayer); code != 0)
    return fail(fmt::format("Failed to create sublayer '{}': {}", spec.name, code_text(code)));
  return {};
}

Result<> add_steering_sublayers(fwp::FilteringSession& session) {
  for (const auto& spec : kSteeringSublayers)
    if (auto ok = add_sublayer(session, spec); !ok) return ok;
  return {};
}

void remove_steering_sublayers(fwp::FilteringSession& session) {
  for (const Guid& key :
       {steering::kSublayerConnectRedirect, steering::kSublayerFlowEstablished,
        steering::kSublayerOutboundTransport, steering::kSublayerResourceAssignment,
        steering::kSublayerEndpointClosure, steering::kSublayerAuthConnect})
    (void)session.delete_sublayer(key);
}

}  // namespace pivane::service::wfp
