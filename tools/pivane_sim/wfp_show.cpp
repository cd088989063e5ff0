#include "tools/pivane_sim/wfp_show.hpp"

#include <fmt/format.h>

#include <bit>
#include <map>

#include "common/json_file.hpp"
#include "common/rules/address.hpp"
#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_classify.hpp"
#include "platform/sim/sim_driver.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "tools/pivane_sim/show.hpp"

namespace pivane::tools {
namespace {

using namespace platform::fwp;
namespace sim = platform::sim;

struct Named {
  Guid key;
  std::string_view name;
};
constexpr std::array<Named, 6> kSublayerNames{{
    {steering::kSublayerAuthConnect, "auth-connect"},
    {steering::kSublayerConnectRedirect, "connect-redirect"},
    {steering::kSublayerFlowEstablished, "flow-established"},
    {steering::kSublayerOutboundTransport, "outbound-transport"},
    {steering::kSublayerResourceAssignment, "resource-assignment"},
    {steering::kSublayerEndpointClosure, "endpoint-closure"},
}};
constexpr std::array<Named, 8> kFieldNames{{
    {kConditionAleAppId, "app_id"},
    {kConditionAleUserId, "user_id"},
    {kConditionAlePackageId, "package"},
    {kConditionIpRemoteAddress, "remote"},
    {kConditionIpLocalAddress, "local"},
    {kConditionIpDestinationAddressType, "dest_type"},
    {kConditionIpProtocol, "protocol"},
    {kConditionFlags, "flags"},
}};

std::string name_or_guid(std::span<const Named> table, const Guid& key) {
  for (const auto& n : table)
    if (n.key == key) return std::string(n.name);
  return to_text(key);
}

std::string utf16le_text(const Bytes& bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return text::from_utf16_lossy(units);
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  return rules::to_string(rules::Ipv6Addr{bytes});
}

// One value as the field's conditions are read: addresses, paths, SIDs and descriptors.
std::string value_text(const Guid& field, const ConditionValue& value) {
  const bool address = field == kConditionIpRemoteAddress || field == kConditionIpLocalAddress;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint32_t>) {
          if (address) return rules::to_string(rules::Ipv4Addr{v});
          if (field == kConditionFlags) return fmt::format("{:#x}", v);
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, ByteArray16>) {
          return address ? ipv6_text(v.bytes) : text::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, ByteBlob>) {
          return field == kConditionAleAppId ? utf16le_text(v.bytes) : text::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, SidValue>) {
          auto sid = security::sid_from_bytes(v.bytes);
          return sid ? *sid : "sid " + text::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, SecurityDescriptorValue>) {
          auto sd = security::from_self_relative(v.bytes);
          return sd ? security::to_sddl(*sd) : "descriptor " + text::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, V4AddrAndMask>) {
          return fmt::format("{}/{}", rules::to_string(rules::Ipv4Addr{v.address}),
                             std::popcount(v.mask));
        } else if constexpr (std::is_same_v<T, V6AddrAndMask>) {
          return fmt::format("{}/{}", ipv6_text(v.address), v.prefix_length);
        } else {
          return value_text(field, sim::to_condition_value(v.low)) + "-" +
                 value_text(field, sim::to_condition_value(v.high));
        }
      },
      value);
}

std::string_view operator_text(MatchType m) {
  switch (m) {
    case MatchType::Equal:
      return "=";
    case MatchType::NotEqual:
      return "!=";
    case MatchType::Greater:
      return ">";
    case MatchType::Less:
      return "<";
    case MatchType::GreaterOrEqual:
      return ">=";
    case MatchType::LessOrEqual:
      return "<=";
    case MatchType::Range:
      return " in ";
    case MatchType::FlagsAllSet:
      return " all ";
    case MatchType::FlagsAnySet:
      return " any ";
    case MatchType::FlagsNoneSet:
      return " none ";
    case MatchType::EqualCaseInsensitive:
      return "~=";
    case MatchType::Prefix:
      return " prefix ";
    case MatchType::NotPrefix:
      return " not prefix ";
  }
  return " ? ";
}

std::string action_text(const Filter& f) {
  std::string out(sim::action_type_name(f.action));
  for (char& c : out) c = text::ascii_lower(c);
  if (out.empty()) out = fmt::format("{:#x}", static_cast<std::uint32_t>(f.action));
  if (f.action == ActionType::Block || f.action == ActionType::Permit) return out;
  const auto* callout = sim::find_steering_callout(f.callout_key);
  return out + " " + (callout ? std::string(callout->name) : to_text(f.callout_key));
}

}  // namespace

std::string describe_condition(const FilterCondition& c) {
  const std::string field = name_or_guid(kFieldNames, c.field);
  const bool masked = std::holds_alternative<V4AddrAndMask>(c.value) ||
                      std::holds_alternative<V6AddrAndMask>(c.value);
  if (masked && (c.match == MatchType::Equal || c.match == MatchType::NotEqual))
    return field + (c.match == MatchType::Equal ? " in " : " not in ") +
           value_text(c.field, c.value);
  // A folder's range: every application id that begins with the low bound.
  if (const auto* range = std::get_if<RangeValue>(&c.value);
      range && c.field == kConditionAleAppId) {
    const auto* low = std::get_if<ByteBlob>(&range->low);
    const auto* high = std::get_if<ByteBlob>(&range->high);
    if (low && high && high->bytes.size() == low->bytes.size() + 2 &&
        std::equal(low->bytes.begin(), low->bytes.end(), high->bytes.begin()) &&
        high->bytes[high->bytes.size() - 2] == 0xFF && high->bytes.back() == 0xFF)
      return field + " under " + utf16le_text(low->bytes);
  }
  return field + std::string(operator_text(c.match)) + value_text(c.field, c.value);
}

std::string describe_context(const Bytes& d) {
  const auto c = sim::read_steering_context(d);
  if (!c) {
    const Bytes head(d.begin(),
                     d.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.size(), 16)));
    return fmt::format("{} bytes {}{}", d.size(), text::to_hex(head), d.size() > 16 ? "..." : "");
  }
  switch (c->kind) {
    case 0: {
      std::string via;
      if (c->ip_version == 4) {
        platform::RawAddress source{.family = platform::kAfInet};
        std::copy(c->source.begin(), c->source.begin() + 4, source.bytes.begin());
        via = sim::address_text(source);
      } else if (c->ip_version == 6) {
        via = ipv6_text(c->source);
        if (c->scope_id) via += fmt::format("%{}", c->scope_id);
      } else {
        via = fmt::format("an address of IP version {}", c->ip_version);
      }
      return fmt::format("divert rule {} via {}", c->rule_id, via);
    }
    case 1:
      return fmt::format("system-routed rule {}", c->rule_id);
    case 2:
      return fmt::format("block rule {}", c->rule_id);
    default:
      return fmt::format("steering kind {} rule {}", c->kind, c->rule_id);
  }
}

Result<std::string> wfp_show(const sim::SimRoot& root, bool as_json) {
  auto objects = sim::read_installed_objects(root);
  if (!objects) return fail(std::move(objects.error()));
  if (as_json) {
    auto text = json::to_pretty(sim::installed_objects_to_json(*objects, std::nullopt));
    if (!text) return fail(std::move(text.error()));
    return *text + "\n";
  }
  // What owns the filters, then the filters in the order the engine weighs them.
  std::string out;
  for (const auto& p : objects->providers)
    out += fmt::format("provider {} \"{}\"\n", to_text(p.key), text::from_utf16_lossy(p.name));
  for (const auto& l : objects->sublayers)
    out += fmt::format("sublayer {} \"{}\" weight {:#06x}\n", name_or_guid(kSublayerNames, l.key),
                       text::from_utf16_lossy(l.name), l.weight);
  if (objects->filters.empty()) return out + "no filters installed\n";
  if (!out.empty()) out += "\n";
  std::map<Guid, const ProviderContext*> contexts;
  for (const auto& c : objects->provider_contexts) contexts[c.key] = &c;
  Table t({"LAYER", "SUBLAYER", "WEIGHT", "ACTION", "CONDITIONS", "PAYLOAD"});
  for (const auto& f : objects->filters) {
    const auto* layer = sim::find_layer(f.layer);
    std::vector<std::string> conditions;
    for (const auto& c : f.conditions) conditions.push_back(describe_condition(c));
    std::string payload = "-";
    if (f.flags & kFilterFlagHasProviderContext) {
      auto it = contexts.find(f.provider_context_key);
      payload = it == contexts.end() ? "context " + to_text(f.provider_context_key) + " (missing)"
                                     : describe_context(it->second->data);
    }
    t.add({layer ? std::string(layer->name) : to_text(f.layer),
           name_or_guid(kSublayerNames, f.sublayer), fmt::format("{}", f.weight), action_text(f),
           conditions.empty() ? "-" : fmt::format("{}", fmt::join(conditions, ", ")), payload});
  }
  return out + t.render();
}

}  // namespace pivane::tools
