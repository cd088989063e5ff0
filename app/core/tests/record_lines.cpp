/*
 * Turns one line of JSON text into a status or activity snapshot that a test can inspect. A line
 * goes through read_line, which parses it into a DOM and hands that to status_of or activity_of;
 * these call the smaller readers for networks, mirrors, keys and warnings. The readers share no
 * state and report trouble by throwing, and read_line turns the exception into a failed Result. A
 * missing required key therefore fails the whole line, while a key nobody asks for passes
 * unnoticed.
 */
#include "app/core/tests/record_lines.hpp"

#include <stdexcept>

#include "common/json.hpp"
#include "common/network/range_algebra.hpp"

namespace pivane::core::testing {
namespace {

using json::Json;

// Keeps a number too large for 64 bits as its text, for the 128-bit mirror bounds.
struct KeepLongNumbers : nlohmann::detail::json_sax_dom_parser<Json> {
  using json_sax_dom_parser::json_sax_dom_parser;
  // The library calls this for fractions and for integers outside 64 bits, with the source text
  // beside the rounded double. Storing the text through the string handler keeps every digit. The
  // copy is needed because that handler takes a non-const reference.
  bool number_float(double, const std::string& text) {
    std::string copy = text;
    return string(copy);
  }
};

// The whole line has to be one JSON value: text left over after it is an error too. The library's
// own parse exception and the one thrown here end up in the same catch in read_line.
Json parse(std::string_view line) {
  Json doc;
  KeepLongNumbers sax(doc);
  if (!Json::sax_parse(line.begin(), line.end(), &sax)) throw std::runtime_error("not JSON");
  return doc;
}

// Takes both forms a bound can have after parsing. 18446744073709551615 still fits and comes as a
// number; 18446744073709551616 comes as text and is built up digit by digit, as "340" goes 3, 34,
// 340. The text must hold decimal digits only.
network::u128 u128_of(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  network::u128 v = 0;
  for (char c : j.get<std::string>()) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Only an explicit null means no value. Callers fetch the key with at(), so an absent key has
// already thrown before this runs.
std::optional<std::string> optional_text(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<std::uint64_t> optional_u64(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::uint64_t>();
}

// Finds the enumerator by running the writer's own naming function over the list, so the names are
// not spelled a second time here. An enumerator left out of a caller's list is refused as unknown,
// so a new one has to be added there as well.
template <class E, std::size_t N, class Name>
E enum_of(const Json& j, const E (&values)[N], Name name) {
  for (E v : values)
    if (name(v) == j.get<std::string>()) return v;
  throw std::runtime_error("unknown name " + j.dump());
}

// Turns an address parser's empty result into an exception, so one bad address fails the line
// instead of leaving a gap in a list.
template <class T>
T parsed(std::optional<T> v) {
  if (!v) throw std::runtime_error("unreadable address");
  return *v;
}

network::NetworkSnapshot network_of(const Json& j) {
  using network::AdapterType;
  network::NetworkSnapshot s;
  for (const auto& i : j.at("interfaces")) {
    network::InterfaceInfo info;
    const auto& a = i.at("adapter");
    // A reference into info: the fields are filled in place and leave together with it when info
    // is moved into the snapshot at the end of the pass.
    auto& adapter = info.adapter;
    adapter.luid = a.at("luid").get<std::uint64_t>();
    adapter.guid = a.at("guid").get<std::string>();
    adapter.name = a.at("name").get<std::string>();
    adapter.description = a.at("description").get<std::string>();
    adapter.device_kind = a.at("device_kind").get<std::string>();
    adapter.is_virtual = a.at("is_virtual").get<bool>();
    adapter.is_enabled = a.at("is_enabled").get<bool>();
    for (const auto& v4 : a.at("ipv4_addresses"))
      adapter.ipv4_addresses.push_back(parsed(rules::parse_ipv4(v4.get<std::string>())));
    for (const auto& v6 : a.at("ipv6_addresses"))
      adapter.ipv6_addresses.push_back(
          {.addr = parsed(rules::parse_ipv6(v6.at("addr").get<std::string>())),
           .scope_id = v6.at("scope_id").get<std::uint32_t>(),
           .preferred = v6.at("preferred").get<bool>(),
           .temporary = v6.at("temporary").get<bool>()});
    static constexpr AdapterType kTypes[] = {AdapterType::Ethernet, AdapterType::Wireless,
                                             AdapterType::Virtual, AdapterType::Loopback,
                                             AdapterType::Other};
    adapter.adapter_type = enum_of(a.at("adapter_type"), kTypes, network::adapter_type_name);
    for (const auto& r : i.at("routes_v4"))
      info.routes_v4.push_back(parsed(rules::parse_ipv4_net(r.get<std::string>())));
    for (const auto& r : i.at("routes_v6"))
      info.routes_v6.push_back(parsed(rules::parse_ipv6_net(r.get<std::string>())));
    info.covers_default_v4 = i.at("covers_default_v4").get<bool>();
    info.covers_default_v6 = i.at("covers_default_v6").get<bool>();
    s.interfaces.push_back(std::move(info));
  }
  s.gateway_v4_luid = optional_u64(j.at("gateway_v4_luid"));
  s.gateway_v6_luid = optional_u64(j.at("gateway_v6_luid"));
  return s;
}

network::ResolvedMirror mirror_of(const Json& j) {
  // Both families share this reader. IPv4 bounds fit 64 bits, but an IPv6 bound can need all 128,
  // which is why lo and hi go through u128_of.
  auto ranges = [](const Json& list) {
    std::vector<network::MirroredRange> out;
    for (const auto& r : list)
      out.push_back({.lo = u128_of(r.at("lo")),
                     .hi = u128_of(r.at("hi")),
                     .target_luid = r.at("target_luid").get<std::uint64_t>()});
    return out;
  };
  return {.routes = {.v4 = ranges(j.at("routes").at("v4")), .v6 = ranges(j.at("routes").at("v6"))},
          .default_target_v4 = optional_u64(j.at("default_target_v4")),
          .default_target_v6 = optional_u64(j.at("default_target_v6"))};
}

records::StatusSnapshot status_of(const Json& j) {
  using namespace records;
  StatusSnapshot s;
  s.driver = {j.at("driver").at("installed").get<bool>(), j.at("driver").at("running").get<bool>()};
  // The state is told by its shape: a bare string is pending, whatever its text, and an object
  // carries its state as the key, "Applied" or "Failed". An object with neither key throws at the
  // "Failed" lookup.
  const Json& rules = j.at("rules");
  if (rules.is_string())
    s.rules = RulesPending{};
  else if (rules.contains("Applied"))
    s.rules = RulesApplied{rules["Applied"].at("at_100ns").get<FileTime>()};
  else
    s.rules = RulesFailed{rules.at("Failed").at("at_100ns").get<FileTime>(),
                          rules["Failed"].at("message").get<std::string>()};
  // Null stands for no enforcement at all, which differs from the string states. A string other
  // than the two known ones reaches at("Failed") and throws, since a string has no keys.
  const Json& e = j.at("enforcement");
  if (e.is_null())
    s.enforcement = std::nullopt;
  else if (e == "Starting")
    s.enforcement = EnforcementStarting{};
  else if (e == "Up")
    s.enforcement = EnforcementUp{};
  else
    s.enforcement = EnforcementFailed{e.at("Failed").at("message").get<std::string>()};
  // The checked at() comes first because operator[] on a const DOM requires the key to exist.
  if (!j.at("network").is_null()) s.network = network_of(j["network"]);
  if (!j.at("mirror").is_null()) s.mirror = mirror_of(j["mirror"]);
  static constexpr LeftOutReason kReasons[] = {
      LeftOutReason::ProgramMissing, LeftOutReason::ServiceMissing,
      LeftOutReason::ServiceProgramMissing, LeftOutReason::ServiceIndistinguishable};
  for (const auto& g : j.at("left_out"))
    s.left_out.push_back({g.at("group_id").get<std::uint32_t>(),
                          enum_of(g.at("reason"), kReasons, left_out_reason_name)});
  return s;
}

// Records and entries carry the same key layout, so both lists in activity_of read it here.
records::RecordKey key_of(const Json& j) {
  using records::Decision;
  static constexpr Decision kDecisions[] = {
      Decision::Redirect,  Decision::Block,        Decision::ExplicitBind,
      Decision::PktInfo,   Decision::SystemRouted, Decision::OnTarget,
      Decision::AppSource, Decision::Incoming,     Decision::Reset};
  return {.rule_id = j.at("rule_id").get<std::uint32_t>(),
          .process = j.at("process").get<std::string>(),
          .service = optional_text(j.at("service")),
          .protocol = j.at("protocol").get<std::string>(),
          .remote_ip = optional_text(j.at("remote_ip")),
          .remote_port = j.at("remote_port").get<std::uint16_t>(),
          .decision = enum_of(j.at("decision"), kDecisions, records::decision_name),
          .via = optional_text(j.at("via"))};
}

std::optional<records::RecordWarning> warning_of(const Json& j) {
  using records::WarningKind;
  if (j.is_null()) return std::nullopt;
  static constexpr WarningKind kKinds[] = {WarningKind::RedirectHeaderConstructFailed,
                                           WarningKind::RedirectInjectFailed};
  return records::RecordWarning{enum_of(j.at("kind"), kKinds, records::warning_kind_name),
                                j.at("status").get<std::int32_t>()};
}

records::ActivitySnapshot activity_of(const Json& j) {
  records::ActivitySnapshot s;
  for (const auto& r : j.at("records"))
    s.records.push_back({.key = key_of(r.at("key")),
                         .local_interface_guid = optional_text(r.at("local_interface_guid")),
                         .sender_stated_source = r.at("sender_stated_source").get<bool>(),
                         .local_port = r.at("local_port").get<std::uint16_t>(),
                         .warning = warning_of(r.at("warning")),
                         .first_seen = r.at("first_seen").get<FileTime>(),
                         .last_seen = r.at("last_seen").get<FileTime>(),
                         .count = r.at("count").get<std::uint32_t>()});
  // An entry is a single event with one time, where a record spans first_seen to last_seen with a
  // count. The order of the line is kept in both lists.
  for (const auto& e : j.at("entries"))
    s.entries.push_back({.key = key_of(e.at("key")),
                         .local_port = e.at("local_port").get<std::uint16_t>(),
                         .local_interface_guid = optional_text(e.at("local_interface_guid")),
                         .sender_stated_source = e.at("sender_stated_source").get<bool>(),
                         .warning = warning_of(e.at("warning")),
                         .at = e.at("at").get<FileTime>()});
  return s;
}

// The result type follows from what the given reader returns for a Json, so one wrapper serves
// both snapshots. Parsing stays inside the try so that bad JSON, missing keys, wrong types and
// unknown names all come back as a failure with the exception's text.
template <class Read>
auto read_line(std::string_view line, Read read) -> Result<decltype(read(Json()))> {
  try {
    return read(parse(line));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<records::StatusSnapshot> read_status_line(std::string_view line) {
  return read_line(line, status_of);
}
Result<records::ActivitySnapshot> read_activity_line(std::string_view line) {
  return read_line(line, activity_of);
}

}  // namespace pivane::core::testing
