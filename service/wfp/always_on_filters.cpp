/*
 * Puts four callout inspection filters into a WFP engine and takes them out again. Enabling first
 * reads the already bound UDP endpoints through WMI and packs them into a byte snapshot, which a
 * provider context hands to the two resource-assignment filters. That context and those filters go
 * in under one transaction; the endpoint-closure filters follow one by one. Both directions share
 * the state kept in the engine object: a filter id list that is not empty means enabled, and
 * disabling works from that list and the context key.
 */
#include "service/wfp/always_on_filters.hpp"

#include <fmt/format.h>

#include <array>

#include "common/log.hpp"
#include "common/rules/address.hpp"
#include "common/steering_keys.hpp"
#include "service/wfp/filters.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/provider_context.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;

constexpr std::string_view kAlwaysOnFiltersLog = "pivane_service::wfp::engine";
constexpr std::string_view kBindsLog = "pivane_service::wfp::explicit_binds";

// The driver's explicit-bind snapshot: "PBND" as a big-endian constant, written
// little-endian like every integer of the header.
constexpr std::uint32_t kSnapshotMagic = 0x50424E44;
constexpr std::uint32_t kSnapshotVersion = 2;
// Three 32-bit integers: magic, version and entry count.
constexpr std::size_t kHeaderSize = 12;
// 16 address bytes, 2 port bytes, protocol and family make 20; the last 4 bytes of an entry stay
// zero.
constexpr std::size_t kEntrySize = 24;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kAfInet = 2;
constexpr std::uint8_t kAfInet6 = 23;

constexpr std::uint64_t kAlwaysOnWeight = 3'000'000'000'000'000;

struct AlwaysOnFilter {
  std::string_view name;
  Guid layer;
  Guid sublayer;
  Guid callout;
};
// In the order of always_on_filter_ids: the two resource-assignment filters carry the
// snapshot and go in one transaction; the endpoint-closure ones follow it.
constexpr std::array<AlwaysOnFilter, 2> kResourceAssignment{{
    {"Pivane - Resource Assignment", fwp::kLayerAleResourceAssignmentV4,
     steering::kSublayerResourceAssignment, steering::kCalloutResourceAssignmentV4},
    {"Pivane - Resource Assignment (v6)", fwp::kLayerAleResourceAssignmentV6,
     steering::kSublayerResourceAssignment, steering::kCalloutResourceAssignmentV6},
}};
constexpr std::array<AlwaysOnFilter, 2> kEndpointClosure{{
    {"Pivane - Endpoint Closure", fwp::kLayerAleEndpointClosureV4,
     steering::kSublayerEndpointClosure, steering::kCalloutEndpointClosureV4},
    {"Pivane - Endpoint Closure (v6)", fwp::kLayerAleEndpointClosureV6,
     steering::kSublayerEndpointClosure, steering::kCalloutEndpointClosureV6},
}};

// Writes the lowest byte first, so 2 becomes 02 00 00 00. The caller must have sized `out` to at
// least `at` + 4 bytes.
void put_u32_le(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One bound endpoint before packing. The port is held as a plain number here and gets its byte
// order in snapshot_payload.
struct BindEntry {
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint8_t family = 0;
};

std::optional<BindEntry> v4_entry(rules::Ipv4Addr a, std::uint16_t port) {
  if (a.value == 0) return std::nullopt;  // a wildcard bind names no source
  BindEntry e{.port = port, .family = kAfInet};
  for (int i = 0; i < 4; ++i) e.address[i] = static_cast<std::uint8_t>(a.value >> (8 * (3 - i)));
  return e;
}

// The entry of one WMI row, or none when the row names no specific local endpoint.
std::optional<BindEntry> entry_of(const platform::WmiRow& row) {
  auto address = row.properties.find("LocalAddress");
  auto port = row.properties.find("LocalPort");
  if (address == row.properties.end() || port == row.properties.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&address->second);
  const auto* number = std::get_if<std::uint64_t>(&port->second);
  // The range is checked on the 64-bit number, before the cast: 65536 would otherwise wrap to port
  // 0.
  if (!text || !number || *number == 0 || *number >= 65536) return std::nullopt;
  const auto p = static_cast<std::uint16_t>(*number);
  const std::string_view bare =
      std::string_view(*text).substr(0, text->find('%'));  // without the IPv6 zone
  if (auto v4 = rules::parse_ipv4(bare)) return v4_entry(*v4, p);
  auto v6 = rules::parse_ipv6(bare);
  if (!v6 || *v6 == rules::Ipv6Addr{}) return std::nullopt;
  if (v6->is_ipv4_mapped()) return v4_entry(v6->mapped_ipv4(), p);
  return BindEntry{.address = v6->bytes, .port = p, .family = kAfInet6};
}

// Packs the header and then fixed-size entries, so two endpoints take 12 + 2 * 24 = 60 bytes. An
// empty list still gives a valid 12-byte header with count 0.
Bytes snapshot_payload(const std::vector<BindEntry>& entries) {
  Bytes out(kHeaderSize + kEntrySize * entries.size(), 0);
  put_u32_le(out, 0, kSnapshotMagic);
  put_u32_le(out, 4, kSnapshotVersion);
  put_u32_le(out, 8, static_cast<std::uint32_t>(entries.size()));
  std::size_t at = kHeaderSize;
  for (const auto& e : entries) {
    std::copy(e.address.begin(), e.address.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    // The port goes in high byte first, unlike the header integers: 5353 (0x14E9) is written as 14
    // E9.
    out[at + 16] = static_cast<std::uint8_t>(e.port >> 8);
    out[at + 17] = static_cast<std::uint8_t>(e.port);
    out[at + 18] = kProtocolUdp;
    out[at + 19] = e.family;
    at += kEntrySize;
  }
  return out;
}

// Gives the whole list or an error: a row that fails midway discards the entries gathered so far,
// while a row without a usable endpoint is just skipped.
Result<std::vector<BindEntry>> read_bound_udp_endpoints(platform::Wmi& wmi) {
  auto connection = wmi.connect("ROOT\\StandardCimv2");
  if (!connection)
    return fail(
        std::move(connection.error()).context("WMI connection to root\\StandardCimv2 failed"));
  auto rows =
      (*connection)->query("MSFT_NetUDPEndpoint", {"LocalAddress", "LocalPort", "OwningProcess"});
  if (!rows) return fail(std::move(rows.error()).context("MSFT_NetUDPEndpoint query failed"));
  std::vector<BindEntry> entries;
  for (;;) {
    auto row = (*rows)->next();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return entries;
    // Duplicate rows stay duplicates: the driver's table takes them as they come.
    if (auto entry = entry_of(**row)) entries.push_back(*entry);
  }
}

}  // namespace

// Does not fail: when the listing breaks off, the warning is logged and an empty snapshot is
// returned, so inspection can still be enabled.
Bytes snapshot_explicit_binds(platform::Wmi& wmi) {
  auto entries = read_bound_udp_endpoints(wmi);
  if (!entries) {
    log::warn(kBindsLog,
              "Could not list already-bound sockets ({}) - apps that bound a source before Pivane "
              "started may not be recognised until they reconnect.",
              entries.error().chain());
    return snapshot_payload({});
  }
  return snapshot_payload(*entries);
}

Result<> enable_inspection(WfpEngine& engine, platform::Wmi& wmi) {
  // Already enabled: a second call would otherwise add the filters again and overwrite the context
  // key needed to remove the first set.
  if (!engine.always_on_filter_ids.empty()) return {};
  const Bytes snapshot = snapshot_explicit_binds(wmi);
  auto& session = engine.session();

  // 1. The snapshot context and the resource-assignment filters stand or fall together.
  auto transaction = Transaction::begin(session);
  if (!transaction) return fail(std::move(transaction.error()));
  // Tells a provider added by this call from one that was there before; a rollback must leave the
  // flag of the latter set.
  bool provider_added_here = false;
  // The abort also takes back a provider this call added.
  auto undo_flags = [&] {
    // The key was stored before the commit. Once the transaction is undone it names a context that
    // does not exist, and disable_inspection would try to delete it.
    engine.explicit_bind_context.reset();
    if (provider_added_here) engine.provider_added = false;
  };
  auto rolled_back = [&](Error e) -> Result<> {
    // A failed abort is logged, and the caller still gets the error that led to the rollback.
    if (std::uint32_t code = transaction->abort(); code != 0)
      log::warn(kAlwaysOnFiltersLog, "FwpmTransactionAbort0 failed during rollback: {}",
                code_text(code));
    undo_flags();
    return fail(std::move(e));
  };
  if (!engine.provider_added) {
    if (auto added = add_steering_provider(session); !added)
      return rolled_back(std::move(added.error()));
    engine.provider_added = provider_added_here = true;
  }
  auto context = add_provider_context(
      session, "Pivane Explicit Bind Snapshot",
      "Snapshot of currently-bound TCP + UDP sockets seeded into the driver's explicit-bind table",
      steering::kProviderKey, snapshot);
  if (!context) return rolled_back(std::move(context.error()));
  engine.explicit_bind_context = *context;
  std::vector<std::uint64_t> ids;
  for (const auto& f : kResourceAssignment) {
    auto id = add_inspection_filter(session, f.name, "", f.layer, f.sublayer, kAlwaysOnWeight,
                                    f.callout, steering::kProviderKey, *context);
    if (!id) return rolled_back(std::move(id.error()));
    ids.push_back(*id);
  }
  // A failed commit resets the engine's flags as a rollback does, but without calling abort.
  if (auto committed = transaction->commit(); !committed) {
    undo_flags();
    return fail(std::move(committed.error()));
  }
  // The ids reach the engine after the commit, so a rolled back attempt leaves the list empty and
  // the next call starts over.
  engine.always_on_filter_ids = std::move(ids);

  // 2. The endpoint-closure filters outside the transaction; a failure takes back all of it.
  for (const auto& f : kEndpointClosure) {
    FilterSpec spec{.name = std::string(f.name),
                    .layer = f.layer,
                    .sublayer = f.sublayer,
                    .weight = kAlwaysOnWeight,
                    .action = CalloutInspection{f.callout}};
    auto id = add_filter(session, std::move(spec), std::nullopt);
    if (!id) {
      // Deletes the committed resource-assignment filters, any closure filter already added, and
      // the context. The provider and its flag stay, so a later attempt skips adding it.
      disable_inspection(engine);
      return fail(fmt::format("Failed to add endpoint closure filter '{}' (rolled back): {}",
                              f.name, id.error().message()));
    }
    // Recorded at once, so that a failure on the second closure filter also removes the first.
    engine.always_on_filter_ids.push_back(*id);
  }
  log::info(kAlwaysOnFiltersLog, "Traffic inspection enabled");
  return {};
}

void disable_inspection(WfpEngine& engine) {
  if (engine.always_on_filter_ids.empty() && !engine.explicit_bind_context) return;
  // The list is emptied before the deletes. An id whose delete fails is logged and not kept, and
  // the loop goes on with the rest.
  for (std::uint64_t id : std::exchange(engine.always_on_filter_ids, {})) {
    if (std::uint32_t code = engine.session().delete_filter(id); code != 0)
      log::warn(kAlwaysOnFiltersLog, "Failed to delete always-on filter {}: {}", id,
                code_text(code));
  }
  // The context goes after the filters, because WFP refuses to delete a provider context that a
  // filter still refers to.
  if (auto key = std::exchange(engine.explicit_bind_context, std::nullopt))
    delete_provider_context(engine.session(), *key);
  log::info(kAlwaysOnFiltersLog, "Traffic inspection disabled");
}

}  // namespace pivane::service::wfp
