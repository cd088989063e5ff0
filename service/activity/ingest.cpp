/*
 * Turns the driver's flow and warning payloads into entries of the activity store and passes TCP
 * connect events on to correlation. Payload fields are read at fixed offsets, and events with an
 * out-of-range decision or kind are dropped before the store is touched. Keys and texts are
 * prepared first, then used under the store lock. A TCP flow without interface or local address is
 * handed to correlation, where a connect event can supply the address.
 */
#include "service/activity/ingest.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "common/rules/address.hpp"
#include "service/activity/correlation.hpp"

namespace pivane::service::activity {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kImagePathMax = 260;
constexpr std::size_t kServiceNameMax = 64;

using bytes::load_le;

template <std::size_t N>
std::span<const std::uint8_t, 16> address_field(std::span<const std::uint8_t, N> p,
                                                std::size_t offset) {
  // The offset must leave 16 bytes in the payload: the last one used for a flow, 52, ends at byte
  // 67.
  return p.subspan(offset).template first<16>();
}

bool is_zero(std::span<const std::uint8_t, 16> field) {
  return std::all_of(field.begin(), field.end(), [](std::uint8_t b) { return b == 0; });
}

// None when all 16 bytes are 0, whatever the family.
KeyAddress optional_address(std::span<const std::uint8_t, 16> field, bool ipv6) {
  if (is_zero(field)) return {};
  return key_address(field, ipv6);
}

tcp_table::IpAddress address_of(std::span<const std::uint8_t, 16> field, bool ipv6) {
  if (ipv6) {
    rules::Ipv6Addr a;
    std::copy(field.begin(), field.end(), a.bytes.begin());
    return a;
  }
  // An IPv4 address sits in the first four bytes of the field; the other 12 are ignored.
  return tcp_table::ipv4_of({field[0], field[1], field[2], field[3]});
}

// The view points into the payload and is valid only as long as the payload is.
std::string_view chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void ingest_flow_event(Activity& activity, FlowTexts& texts, FlowPayload p) {
  // Offsets of the flow layout.
  const auto at = load_le<std::uint64_t>(p, 0);
  const auto luid = load_le<std::uint64_t>(p, 8);
  const auto rule_id = load_le<std::uint32_t>(p, 16);
  const auto remote_addr = address_field(p, 20);
  const auto local_addr = address_field(p, 36);
  const auto redirect_addr = address_field(p, 52);
  const auto local_port = load_le<std::uint16_t>(p, 68);
  const auto remote_port = load_le<std::uint16_t>(p, 70);
  const std::uint8_t protocol = p[72];
  const std::uint8_t decision_byte = p[73];
  // Any other family value is read as IPv4.
  const bool ipv6 = p[74] == kFamilyIpv6;
  const bool sender = p[75] != 0;
  // The cap keeps the path inside its field: 78 + 260 = 338, where the service length byte begins.
  const std::size_t path_len = std::min<std::size_t>(load_le<std::uint16_t>(p, 76), kImagePathMax);
  // Likewise 339 + 64 = 403, within the 408 bytes of the payload.
  const std::size_t service_len = std::min<std::size_t>(p[338], kServiceNameMax);

  // 1. The rule id is checked against the known ones under the store lock, below.
  if (decision_byte < 1 || decision_byte > 8 || rule_id == 0) return;

  // 3, 4.
  const auto decision = static_cast<Decision>(decision_byte - 1);
  KeyAddress via;
  // A redirect keeps its target even when that is all zeros, and a block has no via. For other
  // decisions a zero local address leaves via empty, which is what makes a flow eligible for
  // correlation.
  if (decision == Decision::Redirect)
    via = key_address(redirect_addr, ipv6);
  else if (decision != Decision::Block)
    via = optional_address(local_addr, ipv6);

  // 5 to 9. The texts before the lock, each from its raw bytes once.
  ActivityKey key{
      .rule_id = rule_id,
      .process = texts.devices.program_path(chars(p.subspan(78, path_len))),
      .service = service_len == 0
                     ? nullptr
                     : texts.services.get(chars(p.subspan(339, service_len)), decoded_utf8),
      .protocol = {.number = protocol},
      .remote_ip = optional_address(remote_addr, ipv6),
      .remote_port = remote_port,
      .decision = decision,
      .via = std::move(via)};

  // 10.
  SharedText guid = luid == 0 ? nullptr : activity.interface_guid(luid);

  // 12 to 15. The rule check and the record under one lock, so a rule the latest apply removed
  // can never be recorded after its activity was forgotten.
  const bool correlate = key.remote_ip && luid == 0 && decision != Decision::Block &&
                         protocol == kProtocolTcp && !key.via;
  activity.with_store([&](ActivityStore& store) {
    // A flow of an unknown rule is dropped without a trace, before it can be parked.
    if (!store.knows_rule(rule_id)) return;
    // For example, an allowed TCP flow with a remote address, luid 0 and a zero local address. Its
    // guid is null, since no interface was looked up.
    if (correlate) {
      correlate_tcp_flow(store, std::move(key), std::move(guid), sender, local_port, at,
                         address_of(remote_addr, ipv6));
      // The flow may only be parked at this point, so correlation raises the changed flag itself
      // once it records.
      return;
    }
    store.record_activity(std::move(key), std::move(guid), sender, local_port, at);
    store.changed = true;
  });
}

void ingest_warning_event(Activity& activity, WarningPayload p) {
  // Unlike a flow, a warning with rule id 0 is not turned away here.
  const auto rule_id = load_le<std::uint32_t>(p, 8);
  const auto remote_addr = address_field(p, 12);
  const auto remote_port = load_le<std::uint16_t>(p, 28);
  const std::uint8_t protocol = p[30];
  const bool ipv6 = p[31] == kFamilyIpv6;
  const auto kind = load_le<std::uint16_t>(p, 32);
  const auto status = load_le<std::int32_t>(p, 36);

  // 1, 2.
  if (kind != 1 && kind != 2) return;
  const KeyAddress remote_ip = optional_address(remote_addr, ipv6);

  // 3 to 5. Warnings do not consult the known rule ids.
  activity.with_store([&](ActivityStore& store) {
    // The flag is raised only if the store reports the warning as attached.
    if (store.attach_activity_warning(rule_id, {.number = protocol}, remote_ip, remote_port, status,
                                      static_cast<WarningKind>(kind)))
      store.changed = true;
  });
}

void ActivityEventSink::flow(FlowPayload payload) { ingest_flow_event(activity_, texts_, payload); }

void ActivityEventSink::warning(WarningPayload payload) {
  ingest_warning_event(activity_, payload);
}

// Needs no texts, as the event holds just addresses and ports; it may complete a flow parked by an
// earlier call to flow.
void ActivityEventSink::tcp_connect(const TcpConnectEvent& event) {
  ingest_tcp_connect_event(activity_, event);
}

}  // namespace pivane::service::activity
