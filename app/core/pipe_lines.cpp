/*
 * Turns one line of JSON text into a StatusSnapshot or an ActivitySnapshot, and adds small
 * comparison and text helpers for the records inside them. The two deserialize functions hand a
 * top-level reader to read_line, which checks the encoding before any JSON is parsed. The readers
 * share one TextSource, and a reader calls those of its nested values at the point the text has
 * reached, so a value must be consumed in full before the next key is looked for. Enumerations are
 * matched against name tables whose index becomes the enum value. Malformed text found here is
 * reported by throwing, while callers of the deserialize functions receive a Result.
 */
#include "app/core/pipe_lines.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/json_records.hpp"
#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/address.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

using namespace json::records;
using namespace records;

// ---------------------------------------------------------------------------------------
// Values both lines hold.

std::uint16_t u16(TextSource& s) {
  // The bound is the largest value of the result type, so the cast cannot drop bits: 65535 still
  // fits, 65536 is past the bound.
  return static_cast<std::uint16_t>(read_exact_unsigned(s, 0xFFFF, "u16"));
}
std::uint32_t u32(TextSource& s) {
  return static_cast<std::uint32_t>(read_exact_unsigned(s, 0xFFFFFFFFu, "u32"));
}
std::uint64_t u64(TextSource& s) {
  // The zero is typed so that its complement is exactly the 64-bit maximum and not a wider value.
  return static_cast<std::uint64_t>(read_exact_unsigned(s, ~std::uint64_t{0}, "u64"));
}
u128 u128_value(TextSource& s) { return read_exact_unsigned(s, ~u128{0}, "u128"); }

// Wraps read_list so that a list can stand on the right of an assignment. T cannot be deduced from
// the reader, so callers name it, as in list<rules::Ipv4Addr>(s, ipv4_address).
template <class T, class F>
std::vector<T> list(TextSource& s, F read_one) {
  std::vector<T> out;
  read_list(s, out, read_one);
  return out;
}

// The wire names of an enumeration, in the order of its values from `first`.
template <std::size_t N, class E>
std::array<std::string_view, N> wire_names(std::string_view (*name)(E), int first = 0) {
  // The array holds views, not copies, and callers keep it in function-local statics, so `name`
  // must return text that lives as long as the program.
  std::array<std::string_view, N> out{};
  // The enum values must be consecutive. With N = 2 and first = 1, slots 0 and 1 hold the names of
  // values 1 and 2, and a reader has to add `first` back to the index it gets.
  for (std::size_t i = 0; i < N; ++i) out[i] = name(static_cast<E>(first + static_cast<int>(i)));
  return out;
}

// A variant with fields is an object of one key, the variant's name; a unit variant is only
// its name.
template <std::size_t N>
EnumRead begin_variant(TextSource& s, const std::array<std::string_view, N>& names) {
  // Peeking leaves the value in place, so begin_enum still finds the whole string when the variant
  // is a bare name.
  const Kind kind = s.peek();
  if (kind == Kind::String) return begin_enum(s, names);
  if (kind != Kind::Object) throw s.invalid_type("a string or map");
  s.begin_object();
  std::string name;
  // An empty object names no variant at all, so it is refused before the table is searched.
  if (!s.next_key(name)) throw s.error("invalid value: empty map, expected map with a single key");
  // On a match the function returns with the object still open and the source standing at the
  // variant's content. The caller reads that content next and then closes the object through
  // end_variant.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return {i, false};
  throw s.error_after_key(
      fmt::format("unknown variant `{}`, expected {}", name, json::expected_names(names)));
}
// Closes what begin_variant opened, and so must run after the variant's content has been read. A
// bare name opened no object and needs nothing. For {"Applied":{...}} the inner object is already
// consumed, the search for another key finds none, and the outer object is closed.
void end_variant(TextSource& s, const EnumRead& e) {
  if (e.bare) return;
  std::string key;
  if (s.next_key(key))
    throw s.error_after_key(fmt::format(
        "invalid value: map with a second key `{}`, expected map with a single key", key));
  s.end_object();
}
// Holds a variant without fields to its bare form: "Pending" passes, while {"Pending":null} was
// opened as an object, has `bare` false and is rejected.
void expect_unit(TextSource& s, const EnumRead& e) {
  if (!e.bare) throw s.error("invalid type: map, expected unit variant");
}

// Reads the one document of a line. The depth is unbounded: a value under an unknown key
// may nest arbitrarily and is skipped without recursion.
template <class T, class F>
Result<T> read_line(std::string_view line, F read) {
  // Comes before parsing so that broken bytes get the invalid-data code that is_broken_stream
  // looks for, and not the error of a merely malformed line.
  if (!text::is_valid_utf8(line))
    return fail(Error::os(win32::kInvalidData, "stream did not contain valid UTF-8"));
  return read_document<T>(line, read, kUnboundedDepth);
}

// ---------------------------------------------------------------------------------------
// The status line.

std::optional<rules::Ipv4Net> parse_ipv4_prefix(std::string_view text) {
  // The address part as strictly as an address text (no leading zeros).
  auto net = rules::parse_ipv4_net(text);
  if (!net || !rules::parse_ipv4(text.substr(0, text.find('/')))) return std::nullopt;
  return net;
}

rules::Ipv4Addr ipv4_address(TextSource& s) {
  return read_address_text<TextSource, rules::Ipv4Addr>(
      s, "IPv4 address", "invalid IPv4 address syntax", rules::parse_ipv4);
}
rules::Ipv6Addr ipv6_address(TextSource& s) {
  return read_address_text<TextSource, rules::Ipv6Addr>(
      s, "IPv6 address", "invalid IPv6 address syntax", rules::parse_ipv6);
}
// Uses the local parse_ipv4_prefix for its stricter address part; the IPv6 reader below passes the
// shared parser directly.
network::Ipv4Prefix ipv4_prefix(TextSource& s) {
  return read_address_text<TextSource, network::Ipv4Prefix>(
      s, "IPv4 prefix", "invalid IPv4 prefix syntax", parse_ipv4_prefix);
}
network::Ipv6Prefix ipv6_prefix(TextSource& s) {
  return read_address_text<TextSource, network::Ipv6Prefix>(
      s, "IPv6 prefix", "invalid IPv6 prefix syntax", rules::parse_ipv6_net);
}

network::Ipv6AddrInfo read_ipv6_info(TextSource& s) {
  // The position of a key in this table is the number the callback receives, so table and switch
  // must be changed together. Here "scope_id" arrives as 1 and "temporary" as 3, which falls to
  // the default branch. A fifth key without a case of its own would be read as `temporary` too.
  static constexpr std::array<FieldSpec, 4> kFields{{{"addr", true, false},
                                                     {"scope_id", true, false},
                                                     {"preferred", true, false},
                                                     {"temporary", true, false}}};
  network::Ipv6AddrInfo a;
  read_object(s, "struct Ipv6AddrInfo", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        a.addr = ipv6_address(s);
        break;
      case 1:
        a.scope_id = u32(s);
        break;
      case 2:
        a.preferred = read_bool(s);
        break;
      default:
        a.temporary = read_bool(s);
    }
  });
  return a;
}

network::NetworkAdapter read_adapter(TextSource& s) {
  // Built once, on the first call. The index found in it is cast straight to AdapterType, so the
  // five values must run from 0 without gaps.
  static const auto kTypes = wire_names<5>(network::adapter_type_name);
  // Keys flagged false may be missing from a line; the member then keeps the value it got when `a`
  // was constructed.
  static constexpr std::array<FieldSpec, 10> kFields{{{"luid", true, false},
                                                      {"guid", false, false},
                                                      {"name", true, false},
                                                      {"description", false, false},
                                                      {"device_kind", false, false},
                                                      {"is_virtual", true, false},
                                                      {"is_enabled", true, false},
                                                      {"ipv4_addresses", true, false},
                                                      {"ipv6_addresses", true, false},
                                                      {"adapter_type", true, false}}};
  network::NetworkAdapter a;
  read_object(s, "struct NetworkAdapter", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        a.luid = u64(s);
        break;
      case 1:
        a.guid = read_text(s);
        break;
      case 2:
        a.name = read_text(s);
        break;
      case 3:
        a.description = read_text(s);
        break;
      case 4:
        a.device_kind = read_text(s);
        break;
      case 5:
        a.is_virtual = read_bool(s);
        break;
      case 6:
        a.is_enabled = read_bool(s);
        break;
      case 7:
        // The two address lists differ in shape: an IPv4 element is a plain address text, an IPv6
        // element is an object with its scope and flags.
        a.ipv4_addresses = list<rules::Ipv4Addr>(s, ipv4_address);
        break;
      case 8:
        a.ipv6_addresses = list<network::Ipv6AddrInfo>(s, read_ipv6_info);
        break;
      default:
        a.adapter_type = static_cast<network::AdapterType>(read_name(s, kTypes));
    }
  });
  return a;
}

// Reads an adapter together with its routes. The adapter is a nested object that read_adapter
// consumes to its end, after which the outer loop goes on with the next key.
network::InterfaceInfo read_interface(TextSource& s) {
  static constexpr std::array<FieldSpec, 5> kFields{{{"adapter", true, false},
                                                     {"routes_v4", true, false},
                                                     {"routes_v6", true, false},
                                                     {"covers_default_v4", true, false},
                                                     {"covers_default_v6", true, false}}};
  network::InterfaceInfo info;
  read_object(s, "struct InterfaceInfo", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        info.adapter = read_adapter(s);
        break;
      case 1:
        info.routes_v4 = list<network::Ipv4Prefix>(s, ipv4_prefix);
        break;
      case 2:
        info.routes_v6 = list<network::Ipv6Prefix>(s, ipv6_prefix);
        break;
      case 3:
        info.covers_default_v4 = read_bool(s);
        break;
      default:
        info.covers_default_v6 = read_bool(s);
    }
  });
  return info;
}

// The outermost reader of the network part: interfaces lead to adapters and routes, and those to
// addresses. The gateway identifiers are nullable and may also be left out, so a snapshot without
// a gateway for one family is still a valid one.
network::NetworkSnapshot read_network(TextSource& s) {
  static constexpr std::array<FieldSpec, 3> kFields{{{"interfaces", true, false},
                                                     {"gateway_v4_luid", false, false},
                                                     {"gateway_v6_luid", false, false}}};
  network::NetworkSnapshot n;
  read_object(s, "struct NetworkSnapshot", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        n.interfaces = list<network::InterfaceInfo>(s, read_interface);
        break;
      case 1:
        n.gateway_v4_luid = read_nullable(s, u64);
        break;
      default:
        n.gateway_v6_luid = read_nullable(s, u64);
    }
  });
  return n;
}

// The bounds are read as 128-bit integers for both families, since read_mirror uses this one
// reader for its v4 and v6 lists alike. The target stays a 64-bit luid.
network::MirroredRange read_mirrored_range(TextSource& s) {
  static constexpr std::array<FieldSpec, 3> kFields{
      {{"lo", true, false}, {"hi", true, false}, {"target_luid", true, false}}};
  network::MirroredRange r;
  read_object(s, "struct MirroredRange", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        r.lo = u128_value(s);
        break;
      case 1:
        r.hi = u128_value(s);
        break;
      default:
        r.target_luid = u64(s);
    }
  });
  return r;
}

// Reads two levels in one function: the routes object has its own table and its own index k,
// separate from the outer i.
network::ResolvedMirror read_mirror(TextSource& s) {
  static constexpr std::array<FieldSpec, 3> kFields{{{"routes", true, false},
                                                     {"default_target_v4", false, false},
                                                     {"default_target_v6", false, false}}};
  static constexpr std::array<FieldSpec, 2> kRouteFields{
      {{"v4", true, false}, {"v6", true, false}}};
  network::ResolvedMirror m;
  read_object(s, "struct ResolvedMirror", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        // Index 0 is "v4" and 1 is "v6" by the order of kRouteFields; swapping the table entries
        // would silently swap the two families.
        read_object(s, "struct MirroredRoutes", kRouteFields, [&](std::size_t k) {
          (k == 0 ? m.routes.v4 : m.routes.v6) =
              list<network::MirroredRange>(s, read_mirrored_range);
        });
        break;
      case 1:
        m.default_target_v4 = read_nullable(s, u64);
        break;
      default:
        m.default_target_v6 = read_nullable(s, u64);
    }
  });
  return m;
}

// Works in a fixed order: begin_variant picks the variant, the branch reads its content,
// end_variant closes it. For {"Applied":{"at_100ns":5}} the name gives variant 1, the inner object
// sets at_100ns to 5, and the closing step checks that no second key follows.
RulesStatus read_rules_status(TextSource& s) {
  static constexpr std::array<std::string_view, 3> kVariants{"Pending", "Applied", "Failed"};
  static constexpr std::array<FieldSpec, 1> kAppliedFields{{{"at_100ns", true, false}}};
  static constexpr std::array<FieldSpec, 2> kFailedFields{
      {{"at_100ns", true, false}, {"message", true, false}}};
  const EnumRead e = begin_variant(s, kVariants);
  RulesStatus out;
  // Nothing is assigned for "Pending": the default-constructed RulesStatus is the result, so its
  // default state has to go on meaning pending.
  if (e.variant == 0) {
    expect_unit(s, e);
  } else if (e.variant == 1) {
    // The name may have come bare, with no object behind it, so the presence of content is checked
    // before read_object starts on it.
    require_content(s, e, true);
    RulesApplied a;
    read_object(s, "struct variant RulesStatus::Applied", kAppliedFields,
                [&](std::size_t) { a.at_100ns = u64(s); });
    out = a;
  } else {
    require_content(s, e, true);
    RulesFailed f;
    read_object(s, "struct variant RulesStatus::Failed", kFailedFields, [&](std::size_t i) {
      if (i == 0)
        f.at_100ns = u64(s);
      else
        f.message = read_text(s);
    });
    out = std::move(f);
  }
  end_variant(s, e);
  return out;
}

// Follows the same three steps as read_rules_status, but two of its variants have no fields.
// "Starting" leaves the default-constructed phase in place, while "Up" has to be assigned, as it
// is not the default.
EnforcementPhase read_enforcement(TextSource& s) {
  static constexpr std::array<std::string_view, 3> kVariants{"Starting", "Up", "Failed"};
  static constexpr std::array<FieldSpec, 1> kFailedFields{{{"message", true, false}}};
  const EnumRead e = begin_variant(s, kVariants);
  EnforcementPhase out;
  if (e.variant == 0) {
    expect_unit(s, e);
  } else if (e.variant == 1) {
    expect_unit(s, e);
    out = EnforcementUp{};
  } else {
    require_content(s, e, true);
    EnforcementFailed f;
    read_object(s, "struct variant EnforcementPhase::Failed", kFailedFields,
                [&](std::size_t) { f.message = read_text(s); });
    out = std::move(f);
  }
  end_variant(s, e);
  return out;
}

LeftOutGroup read_left_out(TextSource& s) {
  // The index becomes the LeftOutReason value, so these four must run from 0 without gaps.
  static const auto kReasons = wire_names<4>(left_out_reason_name);
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"group_id", true, false}, {"reason", true, false}}};
  LeftOutGroup g;
  read_object(s, "struct LeftOutGroup", kFields, [&](std::size_t i) {
    if (i == 0)
      g.group_id = u32(s);
    else
      g.reason = static_cast<LeftOutReason>(read_name(s, kReasons));
  });
  return g;
}

DriverStatus read_driver(TextSource& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"installed", true, false}, {"running", true, false}}};
  DriverStatus d;
  // With only two flags, the index picks the member to write: 0 is `installed`, 1 is `running`.
  read_object(s, "struct DriverStatus", kFields,
              [&](std::size_t i) { (i == 0 ? d.installed : d.running) = read_bool(s); });
  return d;
}

// The top reader of a status line. Only "driver" and "rules" are required; the other parts may be
// absent.
StatusSnapshot read_status(TextSource& s) {
  static constexpr std::array<FieldSpec, 6> kFields{{{"driver", true, false},
                                                     {"rules", true, false},
                                                     {"enforcement", false, false},
                                                     {"network", false, false},
                                                     {"mirror", false, false},
                                                     {"left_out", false, false}}};
  StatusSnapshot out;
  out.enforcement.reset();  // absent from the line: none
  read_object(s, "struct StatusSnapshot", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        out.driver = read_driver(s);
        break;
      case 1:
        out.rules = read_rules_status(s);
        break;
      case 2:
        // read_nullable takes the part's reader as an argument, so the same function that reads a
        // present object need not know about null.
        out.enforcement = read_nullable(s, read_enforcement);
        break;
      case 3:
        out.network = read_nullable(s, read_network);
        break;
      case 4:
        out.mirror = read_nullable(s, read_mirror);
        break;
      default:
        out.left_out = list<LeftOutGroup>(s, read_left_out);
    }
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// The activity line.

const std::array<std::string_view, 9>& decision_names() {
  // Built on the first call and shared by later ones. The table starts at value 0, which lets
  // read_key cast an index to Decision without an offset.
  static const auto names = wire_names<9>(decision_name);
  return names;
}

RecordWarning read_warning(TextSource& s) {
  // The names start at enum value 1, so table index 0 stands for value 1 and index 1 for value 2.
  // The callback below therefore adds 1 to what read_name returns; dropping either offset would
  // shift the kinds by one.
  static const auto kKinds = wire_names<2>(warning_kind_name, 1);
  // The status is read as a signed 32-bit number, unlike the other integers of these lines, so
  // negative codes are kept.
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"kind", true, false}, {"status", true, false}}};
  RecordWarning w;
  read_object(s, "struct RecordWarning", kFields, [&](std::size_t i) {
    if (i == 0)
      w.kind = static_cast<WarningKind>(1 + read_name(s, kKinds));
    else
      w.status = read_exact_i32(s);
  });
  return w;
}

// Reads the identity of a record, which records and entries both nest under "key". Service, remote
// address and `via` may be missing or empty of a value, so they go through read_optional_text,
// while process and protocol must be texts.
RecordKey read_key(TextSource& s) {
  static constexpr std::array<FieldSpec, 8> kFields{{{"rule_id", true, false},
                                                     {"process", true, false},
                                                     {"service", false, false},
                                                     {"protocol", true, false},
                                                     {"remote_ip", false, false},
                                                     {"remote_port", true, false},
                                                     {"decision", true, false},
                                                     {"via", false, false}}};
  RecordKey k;
  read_object(s, "struct RecordKey", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        k.rule_id = u32(s);
        break;
      case 1:
        k.process = read_text(s);
        break;
      case 2:
        k.service = read_optional_text(s);
        break;
      case 3:
        k.protocol = read_text(s);
        break;
      case 4:
        k.remote_ip = read_optional_text(s);
        break;
      case 5:
        k.remote_port = u16(s);
        break;
      case 6:
        k.decision = static_cast<Decision>(read_name(s, decision_names()));
        break;
      default:
        k.via = read_optional_text(s);
    }
  });
  return k;
}

// Reads an aggregated record, with a first and last time and a count. Several keys are shared with
// read_entry, but the tables differ in order: "local_port" is index 3 here and 1 there, so cases
// cannot be copied from one switch to the other.
ActivityRecord read_record_of(TextSource& s) {
  static constexpr std::array<FieldSpec, 8> kFields{{{"key", true, false},
                                                     {"local_interface_guid", false, false},
                                                     {"sender_stated_source", false, false},
                                                     {"local_port", false, false},
                                                     {"warning", false, false},
                                                     {"first_seen", true, false},
                                                     {"last_seen", true, false},
                                                     {"count", true, false}}};
  ActivityRecord r;
  read_object(s, "struct ActivityRecord", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        r.key = read_key(s);
        break;
      case 1:
        r.local_interface_guid = read_optional_text(s);
        break;
      case 2:
        r.sender_stated_source = read_bool(s);
        break;
      case 3:
        r.local_port = u16(s);
        break;
      case 4:
        r.warning = read_nullable(s, read_warning);
        break;
      case 5:
        r.first_seen = u64(s);
        break;
      case 6:
        r.last_seen = u64(s);
        break;
      default:
        r.count = u32(s);
    }
  });
  return r;
}

// Reads a single event, which has one time `at` where a record has a span and a count. The key and
// the warning come from the same readers as in read_record_of.
ActivityEntry read_entry(TextSource& s) {
  static constexpr std::array<FieldSpec, 6> kFields{{{"key", true, false},
                                                     {"local_port", false, false},
                                                     {"local_interface_guid", false, false},
                                                     {"sender_stated_source", false, false},
                                                     {"warning", false, false},
                                                     {"at", true, false}}};
  ActivityEntry e;
  read_object(s, "struct ActivityEntry", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        e.key = read_key(s);
        break;
      case 1:
        e.local_port = u16(s);
        break;
      case 2:
        e.local_interface_guid = read_optional_text(s);
        break;
      case 3:
        e.sender_stated_source = read_bool(s);
        break;
      case 4:
        e.warning = read_nullable(s, read_warning);
        break;
      default:
        e.at = u64(s);
    }
  });
  return e;
}

// The top reader of an activity line. The lists are filled directly in the result, and a line
// without "entries" leaves that list empty.
ActivitySnapshot read_activity(TextSource& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"records", true, false}, {"entries", false, false}}};
  ActivitySnapshot out;
  read_object(s, "struct ActivitySnapshot", kFields, [&](std::size_t i) {
    if (i == 0)
      read_list(s, out.records, read_record_of);
    else
      read_list(s, out.entries, read_entry);
  });
  return out;
}

}  // namespace

// Relies on read_line giving this code to text that is not UTF-8; the two must be changed
// together.
bool is_broken_stream(const Error& error) { return error.os_code() == win32::kInvalidData; }

Result<StatusSnapshot> deserialize_status_snapshot(std::string_view line) {
  return read_line<StatusSnapshot>(line, read_status);
}

Result<ActivitySnapshot> deserialize_activity_snapshot(std::string_view line) {
  return read_line<ActivitySnapshot>(line, read_activity);
}

bool record_keys_equal(const RecordKey& a, const RecordKey& b) { return a == b; }

// The four-iterator form compares lengths as well, so a list that is only the beginning of the
// other is unequal, and two empty lists are equal.
bool activity_records_equal(std::span<const ActivityRecord> a, std::span<const ActivityRecord> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool activity_entries_equal(std::span<const ActivityEntry> a, std::span<const ActivityEntry> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string_view fmt_decision_debug(Decision decision) {
  // The order must follow the values of Decision, because the value is used as the index: 2 gives
  // "ExplicitBind". These names are separate from the wire names that decision_name returns.
  static constexpr std::array<std::string_view, 9> kNames{
      "Redirect", "Block",     "ExplicitBind", "PktInfo", "SystemRouted",
      "OnTarget", "AppSource", "Incoming",     "Reset"};
  // The conversion to an unsigned index makes one comparison enough: a value of 9 or more, or a
  // negative one, yields an empty text instead of a read past the table.
  const auto i = static_cast<std::size_t>(decision);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

json::Json decision_to_value(Decision decision) {
  return json::Json(std::string(decision_name(decision)));
}

// Uses the wire name of the kind, the same text read_warning accepts, and keeps the status as a
// number.
json::Json record_warning_to_value(const RecordWarning& warning) {
  json::Json out = json::Json::object();
  out["kind"] = std::string(warning_kind_name(warning.kind));
  out["status"] = warning.status;
  return out;
}

}  // namespace pivane::core
