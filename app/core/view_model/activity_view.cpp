#include "app/core/view_model/activity_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/listing.hpp"
#include "app/core/view_model/rule_rows.hpp"
#include "app/core/view_model/rules_view.hpp"
#include "common/overloaded.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/resolution.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

using records::Decision;

constexpr FileTime kTicksPerSecond = 10'000'000;
constexpr double kTicksPerMillisecond = 10'000;

constexpr std::string_view kLeftOverDetail =
    "This left over a different interface than its rule names. The app pinned its own source "
    "or interface - a socket choice Pivane doesn't override - so Pivane left it be.";

// What a row shows of its rule: its label and the guid of the interface it steers to now.
struct RuleFacts {
  std::string label;
  std::optional<std::string> target_guid;
};
using RuleLookup = std::unordered_map<std::uint32_t, RuleFacts>;
// ASCII-lower-cased service name -> display name.
using ServiceNames = std::unordered_map<std::string, std::string>;

// Everything one build reads, gathered under its locks.
struct ViewInputs {
  const std::optional<network::NetworkSnapshot>& network;
  const InterfaceRegistry& registry;
  const rules::RulesConfig& stored;
  const RuleLookup& rules;
  const ServiceNames& services;
  const RuleTargetFacts& facts;
  bool windows_24h2_or_later;
  FileTime now;
};

// What a record and an entry have in common.
struct Sighting {
  const records::RecordKey& key;
  const std::optional<std::string>& local_interface_guid;
  std::uint16_t local_port;
  const std::optional<records::RecordWarning>& warning;
  FileTime at;
  std::uint32_t count;
};

std::string rule_label(const rules::Rule& rule) {
  if (rules::has_all_other_traffic_match(rule)) return "All other traffic";
  if (rule.name) return *rule.name;
  return std::string(
      category_label(rules::destination_category_of_matches(rules::matches_of(rule.action_type))));
}

std::optional<std::string> target_guid(const std::optional<network::NetworkSnapshot>& network,
                                       const rules::Rule& rule) {
  if (!network) return std::nullopt;
  const auto guid_of = [](const network::InterfaceInfo* found) -> std::optional<std::string> {
    if (!found) return std::nullopt;
    return found->adapter.guid;
  };
  return std::visit(
      Overloaded{
          [&](const rules::SystemRoutedAction& a) {
            return guid_of(network::find_adapter_by_luid(*network, a.observed_luid));
          },
          [&](const rules::DivertAction& a) -> std::optional<std::string> {
            const auto& target =
                a.target_interface_ipv4 ? a.target_interface_ipv4 : a.target_interface_ipv6;
            if (!target) return std::nullopt;
            const auto* live = network::find_adapter_for_identity(*network, target->adapter);
            if (!live) return std::nullopt;
            return guid_of(network::find_adapter_by_luid(*network, live->adapter.luid));
          },
      },
      rule.action_type);
}

// A later rule with the same id replaces an earlier one.
RuleLookup build_rule_lookup(const rules::ResolvedRules& resolved,
                             const std::optional<network::NetworkSnapshot>& network) {
  RuleLookup lookup;
  for (const auto& group : resolved.config.rule_groups)
    for (const auto& rule : group.rules)
      lookup.insert_or_assign(rule.id, RuleFacts{rule_label(rule), target_guid(network, rule)});
  return lookup;
}

ServiceNames build_service_names(const std::vector<windows_services::ServiceEntry>& listed) {
  ServiceNames names;
  for (const auto& service : listed)
    names.insert_or_assign(text::to_ascii_lower(service.name), service.display_name);
  return names;
}

// ---- Row keys. Every field of the record key takes part, each escaped ("\" and "|" get a
// backslash; an absent text is "\-", which no escaped text can be), so two different keys
// never give the same text.

void append_key_field(std::string& out, std::string_view field) {
  for (std::size_t at = 0;;) {
    const std::size_t special = field.find_first_of("\\|", at);
    out.append(field.substr(at, special - at));
    if (special == std::string_view::npos) return;
    out += '\\';
    out += field[special];
    at = special + 1;
  }
}

void append_optional_key_field(std::string& out, const std::optional<std::string>& field) {
  if (field)
    append_key_field(out, *field);
  else
    out += "\\-";
}

std::string record_key_text(const records::RecordKey& key) {
  std::string out = fmt::format("{}|", key.rule_id);
  append_key_field(out, key.process);
  out += '|';
  append_optional_key_field(out, key.service);
  out += '|';
  append_key_field(out, key.protocol);
  out += '|';
  append_optional_key_field(out, key.remote_ip);
  fmt::format_to(std::back_inserter(out), "|{}|{}|", key.remote_port,
                 records::decision_name(key.decision));
  append_optional_key_field(out, key.via);
  return out;
}

// ---- Row fields.

struct Action {
  std::string_view action;
  ActionTone tone;
  std::optional<std::string_view> detail;
};

Action action_of(const Sighting& s, const RuleLookup& rules) {
  switch (s.key.decision) {
    case Decision::SystemRouted:
    case Decision::OnTarget:
    case Decision::Reset:
      // Left by another interface than the rule's: the app pinned it there itself.
      if (s.local_interface_guid) {
        const auto rule = rules.find(s.key.rule_id);
        if (rule != rules.end() && rule->second.target_guid &&
            !text::equals_ascii_ci(*s.local_interface_guid, *rule->second.target_guid))
          return {"App chose", ActionTone::Warn, kLeftOverDetail};
      }
      break;
    default:
      break;
  }
  switch (s.key.decision) {
    case Decision::Redirect:
      return {"Diverted", ActionTone::Good, std::nullopt};
    case Decision::Block:
      return {"Blocked", ActionTone::Danger,
              s.warning ? "Pivane blocked this connection: Windows wouldn't send it out of the "
                          "interface its rule points at, so Pivane dropped it rather than let it "
                          "leak out over one you didn't choose."
                        : "Pivane blocked this connection: the interface its rule points at "
                          "can't carry this traffic, so Pivane dropped it rather than let it "
                          "leak out over one you didn't choose."};
    case Decision::ExplicitBind:
      return {"App chose", ActionTone::Warn,
              "The app bound this connection to a specific interface itself, so Pivane left it "
              "on the route the app picked."};
    case Decision::PktInfo:
      return {"App chose", ActionTone::Warn,
              "The app set the source address for each packet itself, so Pivane left it "
              "self-routing."};
    case Decision::AppSource:
      return {"App chose", ActionTone::Warn,
              "The app chose its own source for this connection, which the network stack won't "
              "let Pivane override, so Pivane left it alone."};
    case Decision::Incoming:
      return {"Incoming", ActionTone::Neutral,
              "Another device started this connection, so Pivane answered it on the connection "
              "it arrived on. Pivane steers the connections your apps start."};
    case Decision::SystemRouted:
      return {"System routed", ActionTone::Neutral, std::nullopt};
    case Decision::OnTarget:
      return {"Already correct", ActionTone::Good, std::nullopt};
    case Decision::Reset:
      return {"Reset connection", ActionTone::Neutral, std::nullopt};
  }
  return {"Diverted", ActionTone::Good, std::nullopt};
}

std::optional<std::string> warning_text(const std::optional<records::RecordWarning>& warning) {
  if (!warning) return std::nullopt;
  switch (warning->kind) {
    case records::WarningKind::RedirectHeaderConstructFailed:
      return "Redirect rejected";
    case records::WarningKind::RedirectInjectFailed:
      return "Redirect send failed";
  }
  return std::nullopt;
}

// GUIDs compare ignoring ASCII case wherever they are matched.
std::optional<std::string> remembered_name_of_guid(const InterfaceRegistry& registry,
                                                   std::string_view guid) {
  if (auto exact = remembered_interface_name(registry, guid)) return exact;
  for (const auto& [known, record] : registry.interfaces)
    if (text::equals_ascii_ci(known, guid))
      return record.custom_name.value_or(record.observed_name);
  return std::nullopt;
}

struct Egress {
  std::optional<std::string> name;
  bool mono = false;
};

Egress egress_of(const ViewInputs& in, const Sighting& s) {
  if (const auto& guid = s.local_interface_guid) {
    if (in.network)
      if (const auto* found = network::find_adapter_by_guid(*in.network, *guid))
        return {interface_display_name(in.network, in.registry, found->adapter.luid)};
    if (auto remembered = remembered_name_of_guid(in.registry, *guid))
      return {fmt::format("{} (offline)", *remembered)};
  }
  const auto& via = s.key.via;
  if (!via) return {};
  if (in.network)
    if (auto address = network::parse_ip_address(*via))
      if (auto luid = network::find_interface_for_address(*in.network, *address))
        return {interface_plain_name(in.network, in.registry, *luid)};
  // Shown as an address, in a fixed-width font.
  return {*via, true};
}

struct Subject {
  SubjectKind kind;
  std::optional<std::string> packaged_app;
};

Subject subject_of(const ViewInputs& in, const records::RecordKey& key) {
  if (key.service) return {SubjectKind::Service, std::nullopt};
  if (is_svchost_path(key.process)) return {SubjectKind::Unclaimable, std::nullopt};
  const std::string_view path = text::trim(key.process);
  if (!winpath::is_absolute(path)) return {SubjectKind::Unclaimable, std::nullopt};
  // Before 24H2 a program of a package is targeted by its path like any other.
  if (in.windows_24h2_or_later)
    if (auto family = package_family_from_path(path)) return {SubjectKind::PackagedApp, family};
  return {SubjectKind::App, std::nullopt};
}

// The first stored group, in stored order, whose target covers the program (and service).
std::optional<std::uint32_t> owning_group(const rules::RulesConfig& stored,
                                          const records::RecordKey& key) {
  for (const auto& group : stored.rule_groups)
    if (rule_target_matches_app(group, key.process, key.service)) return group.id;
  return std::nullopt;
}

std::optional<std::uint16_t> port_or_null(std::uint16_t port) {
  if (port == 0) return std::nullopt;
  return port;
}

double millis_since_1970(FileTime t) {
  return static_cast<double>(t < kUnixEpochAs100ns ? 0 : t - kUnixEpochAs100ns) /
         kTicksPerMillisecond;
}

// What the rows of one program (and service) share. A view has many rows per program, and
// the group match normalises paths with full Unicode case mapping, so each program is looked
// at once per view.
struct ProgramFacts {
  std::string app;
  std::optional<std::string> description;
  std::optional<std::string> folder;
  Subject subject;
  std::optional<std::string> packaged_app_name;
  std::optional<std::uint32_t> owning_group;
};
using ProgramMemo = std::unordered_map<std::string, ProgramFacts>;

ProgramFacts program_facts(const ViewInputs& in, const records::RecordKey& key) {
  ProgramFacts f;
  const std::string_view file_name = winpath::file_name(key.process);
  f.app = file_name.empty() ? key.process : std::string(file_name);
  f.description = in.facts.exe_facts.read_file_description_cached(key.process);
  if (auto parent = winpath::parent(key.process); parent && !parent->empty())
    f.folder = std::string(*parent);
  f.subject = subject_of(in, key);
  f.packaged_app_name = in.facts.packages.packaged_app_for_path(key.process);
  f.owning_group = owning_group(in.stored, key);
  return f;
}

const ProgramFacts& program_facts(const ViewInputs& in, ProgramMemo& memo,
                                  const records::RecordKey& key) {
  // A NUL cannot occur in a path, so the key tells "no service" from any service name.
  std::string id = key.process;
  id.push_back('\0');
  if (key.service) id += "s" + *key.service;
  auto found = memo.find(id);
  if (found == memo.end()) found = memo.emplace(std::move(id), program_facts(in, key)).first;
  return found->second;
}

ActivityRow build_row(const ViewInputs& in, ProgramMemo& memo, const Sighting& s,
                      std::string row_key) {
  const records::RecordKey& key = s.key;
  ActivityRow row;
  row.key = std::move(row_key);
  row.rule_id = key.rule_id;
  if (auto rule = in.rules.find(key.rule_id); rule != in.rules.end())
    row.rule_label = rule->second.label;

  const ProgramFacts& program = program_facts(in, memo, key);
  row.app = program.app;
  row.process_path = key.process;
  row.process_description = program.description;
  row.folder = program.folder;

  if (key.service) {
    row.service = *key.service;
    auto listed = in.services.find(text::to_ascii_lower(*key.service));
    row.service_display_name = listed != in.services.end() ? listed->second : *key.service;
  }
  row.subject = program.subject.kind;
  row.packaged_app = program.subject.packaged_app;
  // The service as recorded, not its display name.
  row.app_label = key.service ? fmt::format("{} ({})", row.app, *key.service) : row.app;
  row.packaged_app_name = program.packaged_app_name;
  row.owning_group_id = program.owning_group;

  row.protocol = key.protocol;
  row.destination = key.remote_ip;
  row.destination_port = port_or_null(key.remote_port);
  row.local_port = port_or_null(s.local_port);

  const Action action = action_of(s, in.rules);
  row.action = action.action;
  row.action_tone = action.tone;
  if (action.detail) row.action_detail = std::string(*action.detail);
  auto [egress, mono] = egress_of(in, s);
  row.egress = std::move(egress);
  row.egress_mono = mono;

  row.count = s.count;
  row.at_millis = millis_since_1970(s.at);
  row.seen = relative_age_text(in.now, s.at);
  row.warning = warning_text(s.warning);
  return row;
}

}  // namespace

std::string relative_age_text(FileTime now, FileTime at) {
  const FileTime seconds = (now > at ? now - at : 0) / kTicksPerSecond;
  if (seconds < 10) return "just now";
  if (seconds < 60) return fmt::format("{}s ago", seconds);
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  return fmt::format("{}h ago", seconds / 3600);
}

namespace {

// The lookups every row reads, made from the copied inputs.
struct RowLookups {
  RuleLookup rules;
  ServiceNames services;
};

RowLookups row_lookups(const ActivityInputs& g) {
  return {build_rule_lookup(resolve_known_rules(g.stored, g.mirror), g.network),
          build_service_names(g.services)};
}

ViewInputs view_inputs(const ActivityInputs& g, const RowLookups& lookups,
                       const RuleTargetFacts& facts) {
  return {
      .network = g.network,
      .registry = g.registry,
      .stored = g.stored,
      .rules = lookups.rules,
      .services = lookups.services,
      .facts = facts,
      .windows_24h2_or_later = g.windows_24h2_or_later,
      .now = g.now,
  };
}

// One row per record, in order.
template <class Each>
void each_collapsed_row(const ViewInputs& in, ProgramMemo& memo,
                        const records::ActivitySnapshot& activity, Each&& each) {
  for (const auto& r : activity.records)
    each(build_row(in, memo,
                   {r.key, r.local_interface_guid, r.local_port, r.warning, r.last_seen, r.count},
                   record_key_text(r.key)));
}

// One row per entry. The key leaves out the position, which shifts with every push: entries
// alike in time, record key and local port are told apart by their occurrence among
// themselves, counted from the newest, so the ones that stay keep their keys while the oldest
// leave.
//
// Entries come newest first, so those alike, which share their time, sit side by side: each
// run of one time is counted alone, and a run of one entry (nearly all) needs no count. A
// count over all entries would be a hash table as large as the store, read in random order.
// Entries out of that order are counted over all of them.
template <class Each>
void each_raw_row(const ViewInputs& in, ProgramMemo& memo,
                  const records::ActivitySnapshot& activity, Each&& each) {
  const auto& entries = activity.entries;
  const bool newest_first = std::is_sorted(
      entries.begin(), entries.end(),
      [](const records::ActivityEntry& a, const records::ActivityEntry& b) { return a.at > b.at; });
  using AlikeCounts = std::unordered_map<std::string, std::uint32_t>;
  AlikeCounts occurrences;
  if (!newest_first) occurrences.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const records::ActivityEntry& e = entries[i];
    const bool run_starts = i == 0 || entries[i - 1].at != e.at;
    const bool run_ends = i + 1 == entries.size() || entries[i + 1].at != e.at;
    // A fresh table, not a cleared one: clearing costs its whole bucket array every time.
    if (newest_first && run_starts && !occurrences.empty()) occurrences = AlikeCounts();
    std::string alike = fmt::format("{}|{}|{}", e.at, record_key_text(e.key), e.local_port);
    const std::uint32_t occurrence =
        newest_first && run_starts && run_ends ? 0 : occurrences[alike]++;
    each(build_row(in, memo, {e.key, e.local_interface_guid, e.local_port, e.warning, e.at, 1},
                   fmt::format("{}|{}", alike, occurrence)));
  }
}

// Rows of the bench's and a real machine's snapshots write to about this many bytes: the
// text is reserved once instead of growing through every doubling of a text of 100 MB.
constexpr std::size_t kRowBytes = 768;

}  // namespace

ActivityInputs gather_activity_inputs(const AppController& app) {
  ActivityInputs g;
  {
    // The rules lock, then the KnownNetwork lock (released in the reverse order).
    std::lock_guard rules_lock(app.rules_config->mutex);
    std::lock_guard network_lock(app.known_network->mutex);
    const KnownNetwork& known = *app.known_network;
    g.stored = app.rules_config->config;
    g.network = known.network;
    g.mirror = known.mirror;
    g.registry = known.registry;
  }
  // The one time of the view, the service names.
  g.now = app.ports.clock.now();
  g.services = app.listed_services.copy();
  g.windows_24h2_or_later = app.facts.packages.is_windows_24h2_or_later();
  g.activity = app.activity_feed->in_view();
  return g;
}

ActivityPageView build_activity_view(const AppController& app) {
  const ActivityInputs gathered = gather_activity_inputs(app);
  ActivityPageView view;
  if (!gathered.activity) return view;
  const RowLookups lookups = row_lookups(gathered);
  const ViewInputs in = view_inputs(gathered, lookups, app.facts);
  ProgramMemo memo;
  view.collapsed.reserve(gathered.activity->records.size());
  each_collapsed_row(in, memo, *gathered.activity,
                     [&](ActivityRow&& row) { view.collapsed.push_back(std::move(row)); });
  view.raw.reserve(gathered.activity->entries.size());
  each_raw_row(in, memo, *gathered.activity,
               [&](ActivityRow&& row) { view.raw.push_back(std::move(row)); });
  return view;
}

void append_activity_page(std::string& out, const ActivityInputs& gathered,
                          const RuleTargetFacts& facts) {
  static const records::ActivitySnapshot kNothing;
  const records::ActivitySnapshot& activity = gathered.activity ? *gathered.activity : kNothing;
  out.reserve(out.size() + (activity.records.size() + activity.entries.size()) * kRowBytes);
  const RowLookups lookups = row_lookups(gathered);
  const ViewInputs in = view_inputs(gathered, lookups, facts);
  ProgramMemo memo;
  bool first = true;
  const auto write = [&](ActivityRow&& row) {
    if (!first) out += ',';
    first = false;
    append_activity_row(out, row);
  };
  out += R"({"collapsed":[)";
  each_collapsed_row(in, memo, activity, write);
  out += R"(],"raw":[)";
  first = true;
  each_raw_row(in, memo, activity, write);
  out += "]}";
}

void append_activity_page(std::string& out, const AppController& app) {
  append_activity_page(out, gather_activity_inputs(app), app.facts);
}

}  // namespace pivane::core
