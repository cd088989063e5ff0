#include "platform/sim/sim_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/rules/address.hpp"
#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_services.hpp"

namespace pivane::platform::sim {
namespace {

using namespace fwp;

constexpr std::uint8_t kKindDivert = 0;
constexpr std::uint8_t kKindSystemRouted = 1;
constexpr std::uint8_t kKindBlock = 2;

// The platform's NL_ADDRESS_TYPE numbers.
constexpr std::uint8_t kAddressUnicast = 1;
constexpr std::uint8_t kAddressMulticast = 3;
constexpr std::uint8_t kAddressBroadcast = 4;

struct LayerPass {
  Guid v4;
  Guid v6;
  bool auth = false;  // the auth-connect callout only blocks; the others steer
};
// The order an outbound connection meets the ALE layers.
constexpr std::array<LayerPass, 3> kPasses{{
    {kLayerAleConnectRedirectV4, kLayerAleConnectRedirectV6, false},
    {kLayerAleAuthConnectV4, kLayerAleAuthConnectV6, true},
    {kLayerAleFlowEstablishedV4, kLayerAleFlowEstablishedV6, false},
}};

// Where the driver sends a connection, from one steering context.
struct Steering {
  Decision decision = Decision::NoRule;
  std::uint32_t rule_id = 0;
  std::uint8_t ip_version = 0;
  std::array<std::uint8_t, 16> source{};
  std::uint32_t scope_id = 0;
};

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// What the driver acts on; none for a kind it does not know or a divert without a family.
std::optional<Steering> read_steering(const Bytes& data) {
  auto c = read_steering_context(data);
  if (!c) return std::nullopt;
  Steering s{.rule_id = c->rule_id,
             .ip_version = c->ip_version,
             .source = c->source,
             .scope_id = c->scope_id};
  switch (c->kind) {
    case kKindDivert:
      if (c->ip_version != 4 && c->ip_version != 6) return std::nullopt;
      s.decision = Decision::Divert;
      return s;
    case kKindSystemRouted:
      s.decision = Decision::SystemRouted;
      return s;
    case kKindBlock:
      s.decision = Decision::Blocked;
      return s;
    default:
      return std::nullopt;
  }
}

bool is_v4(const RawAddress& a) { return a.family == kAfInet; }

RawAddress v4_address(const std::uint8_t* bytes) {
  RawAddress a{.family = kAfInet};
  std::copy(bytes, bytes + 4, a.bytes.begin());
  return a;
}

// The value an address field holds at a layer: host-order IPv4 at the V4 layers, 16 bytes at
// the V6 layers, with an IPv4 address in its mapped form.
ConditionValue address_value(const RawAddress& a, bool v6_layer) {
  if (!v6_layer)
    return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
           (std::uint32_t{a.bytes[2]} << 8) | a.bytes[3];
  ByteArray16 out;
  if (is_v4(a)) {
    out.bytes[10] = out.bytes[11] = 0xFF;
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.bytes.begin() + 12);
  } else {
    out.bytes = a.bytes;
  }
  return out;
}

std::uint8_t address_type(const RawAddress& a) {
  if (is_v4(a)) {
    if ((a.bytes[0] & 0xF0) == 0xE0) return kAddressMulticast;
    if (a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255)
      return kAddressBroadcast;
    return kAddressUnicast;
  }
  return a.bytes[0] == 0xFF ? kAddressMulticast : kAddressUnicast;
}

bool is_link_local_v6(const RawAddress& a) {
  return !is_v4(a) && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool same_address(const RawAddress& a, const RawAddress& b) {
  const std::size_t n = is_v4(a) ? 4 : 16;
  return a.family == b.family && std::equal(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin());
}

const Adapter* adapter_owning(const Machine& machine, const RawAddress& address) {
  for (const auto& adapter : machine.adapters)
    for (const auto& u : adapter.unicast)
      if (auto a = parse_raw_address(u.address); a && same_address(*a, address)) return &adapter;
  return nullptr;
}

const Adapter* adapter_with_luid(const Machine& machine, std::uint64_t luid) {
  for (const auto& adapter : machine.adapters)
    if (adapter.luid == luid) return &adapter;
  return nullptr;
}

// The address the system picks on the route's adapter: its first of the family, for IPv6 a
// preferred one of the destination's scope.
std::optional<RawAddress> system_source(const Adapter& adapter, const RawAddress& remote) {
  for (const auto& u : adapter.unicast) {
    auto a = parse_raw_address(u.address);
    if (!a || a->family != remote.family) continue;
    if (!is_v4(*a) && (u.dad_state != 4 || is_link_local_v6(*a) != is_link_local_v6(remote)))
      continue;
    return a;
  }
  return std::nullopt;
}

void leave_from(Verdict& v, const Adapter* adapter, const RawAddress& source,
                std::uint32_t scope_id) {
  v.source = source;
  v.scope_id = scope_id;
  if (!adapter) return;
  v.interface_luid = adapter->luid;
  v.interface_name = adapter->friendly_name;
}

// The route the system takes: the explicit bind's address, or the best route's adapter and
// an address of it.
void system_route(Verdict& v, const ConnectionAttempt& a, const Machine& machine, IpHelper& ip) {
  if (a.local) {
    const Adapter* owner = adapter_owning(machine, *a.local);
    leave_from(v, owner, *a.local, owner && is_link_local_v6(*a.local) ? owner->ipv6_if_index : 0);
    return;
  }
  const BestRouteAnswer route = ip.get_best_route(a.remote);
  if (route.code != 0) return;
  const Adapter* adapter = adapter_with_luid(machine, route.luid);
  if (!adapter) return;
  v.interface_luid = adapter->luid;
  v.interface_name = adapter->friendly_name;
  if (auto source = system_source(*adapter, a.remote)) {
    v.source = source;
    v.scope_id = is_link_local_v6(*source) ? adapter->ipv6_if_index : 0;
  }
}

void divert_route(Verdict& v, const Steering& s, const Machine& machine) {
  RawAddress source;
  if (s.ip_version == 4) {
    source = v4_address(s.source.data());
  } else {
    source.family = kAfInet6;
    source.bytes = s.source;
  }
  leave_from(v, adapter_owning(machine, source), source, s.ip_version == 6 ? s.scope_id : 0);
}

struct Incoming {
  std::map<Guid, ConditionValue> values;
  const TokenSids* token = nullptr;
};

Incoming incoming_values(const ConnectionAttempt& a, bool v6_layer,
                         const std::optional<RawAddress>& local) {
  Incoming in;
  in.token = &a.token;
  in.values[kConditionAleAppId] = ByteBlob{a.app_id};
  if (a.package_sid) in.values[kConditionAlePackageId] = SidValue{*a.package_sid};
  in.values[kConditionIpRemoteAddress] = address_value(a.remote, v6_layer);
  if (local) {
    in.values[kConditionIpLocalAddress] = address_value(*local, v6_layer);
  } else {
    // Not bound yet: the unspecified address of the socket's family.
    RawAddress any{.family = static_cast<std::uint16_t>(v6_layer ? kAfInet6 : kAfInet)};
    in.values[kConditionIpLocalAddress] = address_value(any, v6_layer);
  }
  in.values[kConditionIpDestinationAddressType] = address_type(a.remote);
  in.values[kConditionIpProtocol] = a.protocol;
  in.values[kConditionFlags] = std::uint32_t{0};
  return in;
}

bool one_matches(const FilterCondition& c, const Incoming& in) {
  if (c.field == kConditionAleUserId) return condition_matches(c, *in.token);
  auto it = in.values.find(c.field);
  return it != in.values.end() && condition_matches(c, it->second);
}

// Conditions on one field are alternatives; every field must be satisfied.
bool filter_matches(const Filter& f, const Incoming& in) {
  std::map<Guid, bool> fields;
  for (const auto& c : f.conditions) {
    bool& met = fields[c.field];
    met = met || one_matches(c, in);
  }
  return std::all_of(fields.begin(), fields.end(), [](const auto& e) { return e.second; });
}

bool is_terminating(ActionType a) {
  return a == ActionType::Permit || a == ActionType::Block || a == ActionType::CalloutTerminating ||
         a == ActionType::CalloutUnknown;
}

struct LayerResult {
  bool blocked = false;
  std::optional<std::uint32_t> block_rule;
  std::optional<Steering> steering;  // of the highest sublayer that steered
  std::vector<DecidingFilter> deciding;
};

struct FilterOutcome {
  bool blocked = false;
  std::optional<Steering> steering;
};

// What one matching terminating filter decides: its action, or the driver's callout.
FilterOutcome decide(const Filter& f, const LayerPass& pass, const Guid& layer,
                     const InstalledObjects& objects, bool driver_running) {
  if (f.action == ActionType::Permit) return {};
  if (f.action == ActionType::Block) return {.blocked = true};
  const SteeringCallout* callout = find_steering_callout(f.callout_key);
  // An unregistered callout's terminating filter blocks.
  if (!driver_running || !callout || callout->layer != layer) return {.blocked = true};
  std::optional<Steering> s;
  if (f.flags & kFilterFlagHasProviderContext) {
    auto it = std::find_if(objects.provider_contexts.begin(), objects.provider_contexts.end(),
                           [&](const auto& c) { return c.key == f.provider_context_key; });
    if (it != objects.provider_contexts.end()) s = read_steering(it->data);
  }
  // Without a context it can read the driver lets the connection pass unsteered.
  if (!s) return {};
  if (s->decision == Decision::Blocked) return {.blocked = true, .steering = s};
  if (pass.auth) return {};
  return {.steering = s};
}

LayerResult run_layer(const InstalledObjects& objects, const LayerPass& pass, bool v6,
                      const Incoming& in, bool driver_running) {
  const Guid layer = v6 ? pass.v6 : pass.v4;
  std::map<Guid, std::uint16_t> sublayer_weight;
  for (const auto& l : objects.sublayers) sublayer_weight[l.key] = l.weight;
  std::vector<const Filter*> filters;
  for (const auto& f : objects.filters)
    if (f.layer == layer) filters.push_back(&f);
  std::stable_sort(filters.begin(), filters.end(), [&](const Filter* a, const Filter* b) {
    const auto wa = sublayer_weight[a->sublayer], wb = sublayer_weight[b->sublayer];
    if (wa != wb) return wa > wb;
    if (a->sublayer != b->sublayer) return a->sublayer < b->sublayer;
    return a->effective_weight > b->effective_weight;
  });

  LayerResult result;
  const LayerInfo* info = find_layer(layer);
  std::optional<Guid> decided;  // the sublayer whose decision is in, while walking it
  for (const Filter* f : filters) {
    if (decided == f->sublayer) continue;
    if (!is_terminating(f->action) || !filter_matches(*f, in)) continue;
    decided = f->sublayer;
    const FilterOutcome outcome = decide(*f, pass, layer, objects, driver_running);
    result.deciding.push_back({.layer = info ? info->name : std::string_view{},
                               .filter_id = f->filter_id,
                               .name = f->name,
                               .blocked = outcome.blocked});
    if (outcome.blocked) {
      if (!result.block_rule && outcome.steering) result.block_rule = outcome.steering->rule_id;
      result.blocked = true;
    }
    if (outcome.steering && !outcome.blocked && !result.steering)
      result.steering = outcome.steering;
  }
  return result;
}

// How the TCP table shows an address of the socket: a dual-stack socket's IPv4 peer in its
// mapped form.
std::string table_address(const RawAddress& a, SocketKind socket) {
  if (socket == SocketKind::DualStack && is_v4(a)) return "::ffff:" + address_text(a);
  return address_text(a);
}

constexpr std::uint16_t kFirstDynamicPort = 49152;

}  // namespace

std::optional<SteeringContext> read_steering_context(std::span<const std::uint8_t> d) {
  const bool ours =
      d.size() == 32 && d[0] == 0x31 && d[1] == 0x4E && d[2] == 0x56 && d[3] == 0x50 && d[4] == 1;
  if (!ours) return std::nullopt;
  SteeringContext c{
      .kind = d[5], .ip_version = d[6], .rule_id = le32(d, 8), .scope_id = le32(d, 28)};
  std::copy(d.begin() + 12, d.begin() + 28, c.source.begin());
  return c;
}

std::string_view decision_name(Decision d) {
  switch (d) {
    case Decision::Divert:
      return "divert";
    case Decision::SystemRouted:
      return "system-routed";
    case Decision::Blocked:
      return "blocked";
    case Decision::NoRule:
      return "no rule";
  }
  return "?";
}

std::string address_text(const RawAddress& a) {
  if (is_v4(a))
    return rules::to_string(rules::Ipv4Addr{std::get<std::uint32_t>(address_value(a, false))});
  return rules::to_string(rules::Ipv6Addr{a.bytes});
}

Result<ConnectionAttempt> connection_attempt(const SimRoot& root, const Machine& machine,
                                             std::uint32_t pid, std::uint8_t protocol,
                                             SocketKind socket, const RawAddress& remote,
                                             std::uint16_t remote_port,
                                             std::optional<RawAddress> local) {
  auto process = std::find_if(machine.processes.begin(), machine.processes.end(),
                              [&](const Process& p) { return p.pid == pid; });
  if (process == machine.processes.end()) return fail(fmt::format("no process {}", pid));
  if ((socket == SocketKind::Ipv4) != is_v4(remote) && socket != SocketKind::DualStack)
    return fail(fmt::format("an {} socket cannot connect to {}",
                            socket == SocketKind::Ipv4 ? "IPv4" : "IPv6", address_text(remote)));
  if (local && local->family != remote.family)
    return fail(fmt::format("the bound address {} is not of the family of {}", address_text(*local),
                            address_text(remote)));

  ConnectionAttempt a{.pid = pid,
                      .image_path = process->image_path,
                      .protocol = protocol,
                      .socket = socket,
                      .local = local,
                      .remote = remote,
                      .remote_port = remote_port};
  SimFilteringPlatform filtering(root);
  auto device = filtering.app_id_from_file_name(text::to_utf16(process->image_path));
  if (!device)
    return fail(fmt::format("the app id of {} (process {}): {:#010x}", process->image_path, pid,
                            device.error()));
  std::u16string units = text::utf16_from_le_bytes(*device);
  a.app_id = text::utf16le_bytes(winpath::downcase_units(units));
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  a.device_path = text::from_utf16_lossy(units);

  auto sids = token_sids_of(root, *process);
  if (!sids) return fail(std::move(sids.error()));
  a.token.sids = std::move(*sids);
  if (process->package_family) a.package_sid = app_container_sid_bytes(*process->package_family);
  return a;
}

Verdict classify(const InstalledObjects& objects, const ConnectionAttempt& a, bool driver_running,
                 const Machine& machine, IpHelper& ip) {
  const bool v6 = a.socket != SocketKind::Ipv4;
  Verdict v;
  std::optional<Steering> steering;
  std::optional<RawAddress> local = a.local;
  for (const auto& pass : kPasses) {
    LayerResult r = run_layer(objects, pass, v6, incoming_values(a, v6, local), driver_running);
    v.deciding.insert(v.deciding.end(), r.deciding.begin(), r.deciding.end());
    if (r.blocked) {
      v.decision = Decision::Blocked;
      v.rule_id = r.block_rule;
      return v;
    }
    if (!steering && r.steering) steering = r.steering;
    // Past the redirect the connection has its source, which later layers see.
    Verdict route;
    if (steering && steering->decision == Decision::Divert)
      divert_route(route, *steering, machine);
    else
      system_route(route, a, machine, ip);
    if (route.source) local = route.source;
  }
  if (steering && steering->decision == Decision::Divert) {
    v.decision = Decision::Divert;
    divert_route(v, *steering, machine);
  } else {
    v.decision = steering ? Decision::SystemRouted : Decision::NoRule;
    system_route(v, a, machine, ip);
  }
  if (steering) v.rule_id = steering->rule_id;
  return v;
}

std::optional<TcpConnection> established_connection(const ConnectionAttempt& a, const Verdict& v) {
  if (a.protocol != 6 || v.decision == Decision::Blocked || !v.source) return std::nullopt;
  return TcpConnection{.local_address = table_address(*v.source, a.socket),
                       .local_scope_id = v.scope_id,
                       .remote_address = table_address(a.remote, a.socket),
                       .remote_port = a.remote_port,
                       .state = 5,
                       .owning_pid = a.pid};
}

Result<std::vector<TcpConnection>> record_tcp_connections(const SimRoot& root,
                                                          std::vector<TcpConnection> rows) {
  LockedJsonFile machine(root.machine_file());
  auto updated = machine.update([&](json::Json& doc) -> Result<> {
    auto current = parse_machine(doc.dump(), root.machine_file().string());
    if (!current) return fail(std::move(current.error()));
    std::set<std::pair<std::string, std::uint16_t>> taken;
    for (const auto& c : current->tcp_connections) taken.emplace(c.local_address, c.local_port);
    json::Json& table = doc["tcp_connections"];
    if (table.is_null()) table = json::Json::array();
    for (auto& row : rows) {
      for (std::uint32_t port = kFirstDynamicPort; row.local_port == 0 && port <= 0xFFFF; ++port)
        if (!taken.contains({row.local_address, static_cast<std::uint16_t>(port)}))
          row.local_port = static_cast<std::uint16_t>(port);
      if (row.local_port == 0)
        return fail(fmt::format("no dynamic port is free on {}", row.local_address));
      taken.emplace(row.local_address, row.local_port);
      table.push_back(tcp_connection_to_json(row));
    }
    return {};
  });
  if (!updated) return fail(std::move(updated.error()).context("recording TCP connections"));
  return rows;
}

}  // namespace pivane::platform::sim
