#include "service/wfp/provider_context.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::string_view kProviderContextLog = "pivane_service::wfp::provider_context";

Bytes payload(SteeringContextKind kind, std::uint8_t ip_version, std::uint32_t rule_id) {
  Bytes b(kSteeringContextSize, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(kSteeringMagic >> (8 * i));
  b[4] = kSteeringVersion;
  b[5] = static_cast<std::uint8_t>(kind);
  b[6] = ip_version;
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(rule_id >> (8 * i));
  return b;
}

}  // namespace

Bytes build_divert_payload(const std::variant<SourceV4, SourceV6>& source, std::uint32_t rule_id) {
  if (const auto* v4 = std::get_if<SourceV4>(&source)) {
    Bytes b = payload(SteeringContextKind::Divert, 4, rule_id);
    for (int i = 0; i < 4; ++i)
      b[12 + i] = static_cast<std::uint8_t>(v4->address.value >> (8 * (3 - i)));
    return b;
  }
  const auto& v6 = std::get<SourceV6>(source);
  Bytes b = payload(SteeringContextKind::Divert, 6, rule_id);
  std::copy(v6.address.bytes.begin(), v6.address.bytes.end(), b.begin() + 12);
  for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<std::uint8_t>(v6.scope_id >> (8 * i));
  return b;
}

Bytes build_system_routed_payload(std::uint32_t rule_id) {
  return payload(SteeringContextKind::SystemRouted, 0, rule_id);
}

Bytes build_block_payload(std::uint32_t rule_id) {
  return payload(SteeringContextKind::Block, 0, rule_id);
}

Result<Guid> add_provider_context(platform::fwp::FilteringSession& session, std::string_view name,
                                  std::string_view description, const Guid& provider_key,
                                  const Bytes& payload) {
  auto key = random_guid();
  if (!key) return fail(std::move(key.error()));
  platform::fwp::ProviderContext context{
      .key = *key,
      .name = text::to_utf16(name),
      .description = text::to_utf16(description),
      .flags = 0,
      .provider_key = provider_key,
      .type = platform::fwp::kGeneralContext,
      .data = payload,
  };
  auto added = session.add_provider_context(context);
  if (!added)
    return fail(
        fmt::format("FwpmProviderContextAdd3 failed for '{}': {}", name, code_text(added.error())));
  return *key;
}

void delete_provider_context(platform::fwp::FilteringSession& session, const Guid& key) {
  if (std::uint32_t code = session.delete_provider_context(key); code != 0)
    log::warn(kProviderContextLog, "FwpmProviderContextDeleteByKey0 failed for key {}: {}",
              to_text(key), code_text(code));
}

}  // namespace pivane::service::wfp
