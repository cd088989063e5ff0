// The two readers of rules documents. One record walk serves both; a source supplies the
// JSON either straight from the text (with positions, and duplicate keys detected) or from
// an already parsed value.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/rules/model.hpp"
#include "common/json_records.hpp"

namespace pivane::rules {
namespace {

using json::Json;
using namespace json::records;

// Also handed to read_range by read_match, so the two ends of a range follow the same syntax and
// fault texts as a single address.
template <class S>
Ipv4Addr read_ipv4(S& s) {
  return read_address_text<S, Ipv4Addr>(s, "IPv4 address", "invalid IPv4 address syntax",
                                        parse_ipv4);
}
template <class S>
Ipv6Addr read_ipv6(S& s) {
  return read_address_text<S, Ipv6Addr>(s, "IPv6 address", "invalid IPv6 address syntax",
                                        parse_ipv6);
}

// The readers below compare a variant's position in this table with plain numbers. The order must
// stay in step with read_match, where 6 is AllOtherTraffic, and the spelling with the tags that
// emit_match writes.
constexpr std::array<std::string_view, 7> kMatchNames{
    "RemoteIpv4Address", "RemoteIpv4Subnet", "RemoteIpv4Range", "RemoteIpv6Address",
    "RemoteIpv6Subnet",  "RemoteIpv6Range",  "AllOtherTraffic"};
// Positions 0 to 4 match the cases of read_group_match, the last one being its default.
constexpr std::array<std::string_view, 5> kGroupNames{"AllOtherApps", "AppPath", "FolderPath",
                                                      "Service", "PackagedApp"};
// read_action takes position 0 as the divert and anything else as the system-routed action.
constexpr std::array<std::string_view, 2> kActionNames{"DivertAction", "SystemRoutedAction"};
constexpr std::array<std::string_view, 1> kTargetNames{"Adapter"};

// Reads the tag, then the content that variant calls for, then closes with end_enum. The other
// enum readers here keep the same order, since the content lies between the tag and the end of the
// enum.
template <class S>
RuleMatchType read_match(S& s) {
  EnumRead e = begin_enum(s, kMatchNames);
  RuleMatchType out;
  // AllOtherTraffic is the one match without content, so it is settled before the require_content
  // call that the six address forms share.
  if (e.variant == 6) {
    read_unit_content(s, e);
    out = AllOtherTraffic{};
  } else {
    require_content(s, e, false);
    switch (e.variant) {
      case 0:
        out = RemoteIpv4Address{read_ipv4(s)};
        break;
      case 1:
        out = RemoteIpv4Subnet{read_address_text<S, Ipv4Net>(
            s, "IPv4 network address", "invalid IP address syntax", parse_ipv4_net)};
        break;
      case 2:
        out = RemoteIpv4Range{read_range<S, Ipv4Range>(s, "struct Ipv4Range", read_ipv4<S>)};
        break;
      case 3:
        out = RemoteIpv6Address{read_ipv6(s)};
        break;
      case 4:
        out = RemoteIpv6Subnet{read_address_text<S, Ipv6Net>(
            s, "IPv6 network address", "invalid IP address syntax", parse_ipv6_net)};
        break;
      // Only position 5 is left: 6 was handled above and the table has seven names.
      default:
        out = RemoteIpv6Range{read_range<S, Ipv6Range>(s, "struct Ipv6Range", read_ipv6<S>)};
        break;
    }
  }
  end_enum(s, e);
  return out;
}

template <class S>
AdapterIdentity read_identity(S& s) {
  static constexpr std::array<FieldSpec, 4> kFields{{{"guid", false, true},
                                                     {"name", true, false},
                                                     {"description", false, true},
                                                     {"device_kind", false, true}}};
  // The texts start empty, so a field that is not read stays an empty string.
  AdapterIdentity id;
  // The index is a position in kFields, and the array of pointers repeats that order. Changing one
  // without the other would put a guid into the name without any error, because the four members
  // are all strings.
  read_record(s, "struct AdapterIdentity", kFields, [&](std::size_t i) {
    std::string* fields[] = {&id.guid, &id.name, &id.description, &id.device_kind};
    *fields[i] = read_text(s);
  });
  return id;
}

template <class S>
TargetInterface read_target(S& s) {
  EnumRead e = begin_enum(s, kTargetNames);
  // The table holds a single name, so the variant is not examined before the identity is read.
  require_content(s, e, false);
  TargetInterface t{read_identity(s)};
  end_enum(s, e);
  return t;
}

template <class S>
ActionType read_action(S& s) {
  EnumRead e = begin_enum(s, kActionNames);
  require_content(s, e, false);
  ActionType out;
  if (e.variant == 0) {
    static constexpr std::array<FieldSpec, 3> kFields{{{"target_interface_ipv4", false, false},
                                                       {"target_interface_ipv6", false, false},
                                                       {"matches", true, false}}};
    DivertAction d;
    // emit_target writes an unset target as null, so both targets pass through read_nullable,
    // which is given read_target for the case where a target is present.
    read_record(s, "struct DivertAction", kFields, [&](std::size_t i) {
      if (i == 0)
        d.target_interface_ipv4 = read_nullable(s, read_target<S>);
      else if (i == 1)
        d.target_interface_ipv6 = read_nullable(s, read_target<S>);
      else
        read_list(s, d.matches, read_match<S>);
    });
    out = std::move(d);
  } else {
    static constexpr std::array<FieldSpec, 2> kFields{
        {{"observed_luid", true, false}, {"matches", true, false}}};
    SystemRoutedAction a;
    // The LUID is read as 64 bits, while the ids of rules and groups are read as 32.
    read_record(s, "struct SystemRoutedAction", kFields, [&](std::size_t i) {
      if (i == 0)
        a.observed_luid = read_u64(s);
      else
        read_list(s, a.matches, read_match<S>);
    });
    out = std::move(a);
  }
  end_enum(s, e);
  return out;
}

template <class S>
std::pair<std::string, std::string> read_pair(S& s, std::string_view expecting, std::string_view k1,
                                              std::string_view k2) {
  // Built on each call because the key names are parameters; the tables with fixed names can be
  // static constexpr.
  const std::array<FieldSpec, 2> fields{{{k1, true, false}, {k2, true, false}}};
  std::pair<std::string, std::string> out;
  read_record(s, expecting, fields,
              [&](std::size_t i) { (i == 0 ? out.first : out.second) = read_text(s); });
  return out;
}

template <class S>
GroupMatchType read_group_match(S& s) {
  EnumRead e = begin_enum(s, kGroupNames);
  GroupMatchType out;
  switch (e.variant) {
    case 0:
      read_unit_content(s, e);
      out = AllOtherApps{};
      break;
    case 1:
    case 2:
      // Both variants hold a single text, so only the type built from it differs. The choice still
      // matters, as the same path under AppPath and FolderPath gives two unequal group matches.
      require_content(s, e, false);
      if (e.variant == 1)
        out = AppPath{read_text(s)};
      else
        out = FolderPath{read_text(s)};
      break;
    case 3: {
      // The two variants described as struct variants pass true here; the ones that wrap a text or
      // a record type of their own pass false.
      require_content(s, e, true);
      auto [name, display] =
          read_pair(s, "struct variant GroupMatchType::Service", "name", "display_name");
      // The two names refer to members of the returned pair, so the strings would be copied
      // without the explicit moves.
      out = Service{std::move(name), std::move(display)};
      break;
    }
    default: {
      require_content(s, e, true);
      auto [family, display] =
          read_pair(s, "struct variant GroupMatchType::PackagedApp", "family_name", "display_name");
      out = PackagedApp{std::move(family), std::move(display)};
      break;
    }
  }
  end_enum(s, e);
  return out;
}

template <class S>
Rule read_rule(S& s) {
  static constexpr std::array<FieldSpec, 5> kFields{{{"id", true, false},
                                                     {"name", false, false},
                                                     {"enabled", true, false},
                                                     {"is_deletable", true, false},
                                                     {"action_type", true, false}}};
  // Begins with the defaults of Rule, and each field that is read replaces one of them.
  Rule r;
  read_record(s, "struct Rule", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        r.id = read_u32(s);
        break;
      case 1:
        r.name = read_optional_text(s);
        break;
      case 2:
        r.enabled = read_bool(s);
        break;
      case 3:
        r.is_deletable = read_bool(s);
        break;
      default:
        r.action_type = read_action(s);
    }
  });
  return r;
}

template <class S>
RuleGroup read_group(S& s) {
  static constexpr std::array<FieldSpec, 5> kFields{{{"id", true, false},
                                                     {"name", false, false},
                                                     {"is_deletable", true, false},
                                                     {"group_match_type", true, false},
                                                     {"rules", true, false}}};
  RuleGroup g;
  // The default case is the rules list at position 4. A field added to the table needs a case of
  // its own, or its value would be read as a list of rules.
  read_record(s, "struct RuleGroup", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        g.id = read_u32(s);
        break;
      case 1:
        g.name = read_optional_text(s);
        break;
      case 2:
        g.is_deletable = read_bool(s);
        break;
      case 3:
        g.group_match_type = read_group_match(s);
        break;
      default:
        read_list(s, g.rules, read_rule<S>);
    }
  });
  return g;
}

// Groups read between two looks for a stop.
constexpr std::size_t kGroupsPerStopLook = 256;

template <class S>
RulesConfig read_config(S& s, const std::function<bool()>& stopping = {}) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"version", false, true}, {"rule_groups", true, false}}};
  RulesConfig c;
  // RulesConfig itself starts at kCurrentRulesVersion, so without this reset an unversioned
  // document would pass for version 4.
  c.version = 0;  // a document without a version is version 0
  read_record(s, "struct RulesConfig", kFields, [&](std::size_t i) {
    if (i == 0)
      c.version = read_u32(s);
    else
      read_list(s, c.rule_groups, [&](S& t) {
        // The size is the number of groups stored so far, so the callback is asked at 0, 256, 512
        // and so on, and the first look comes before any group is read. An empty callback is
        // tested first because calling it would throw. The fault leaves the whole walk, so no
        // partly read config is returned.
        if (stopping && c.rule_groups.size() % kGroupsPerStopLook == 0 && stopping())
          throw Fault{"abandoned: the service is stopping"};
        return read_group<S>(t);
      });
  });
  return c;
}

// A generic value from the text scanner, so every reader of rules.json reports JSON faults
// in the same words; of two equal keys the later one stays.
Json read_value(TextSource& s) {
  switch (s.peek()) {
    case Kind::Null:
      s.read_null();
      return Json(nullptr);
    case Kind::Bool:
      return Json(s.read_bool());
    case Kind::String:
      return Json(s.read_string());
    case Kind::Number: {
      // A number beyond a double stays as an infinity: only a field that reads it fails.
      Number n = s.read_number_unbounded();
      // Whole numbers keep an integer form instead of passing through a double, which is exact
      // only up to 2^53, while observed_luid is a 64-bit field.
      if (n.kind == Number::Unsigned) return Json(n.u);
      if (n.kind == Number::Negative) return Json(n.i);
      return Json(n.f);
    }
    case Kind::Array: {
      Json out = Json::array();
      // Elements are read by recursion, so a nested array or object is consumed up to its own end
      // before the next element is looked for.
      s.begin_array();
      while (s.next_element()) out.push_back(read_value(s));
      s.end_array();
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      s.begin_object();
      // Local to this call because nested objects read keys of their own. In the assignment below
      // the right side runs first, so out[key] is looked up only after the whole value has been
      // read.
      std::string key;
      while (s.next_key(key)) out[key] = read_value(s);
      s.end_object();
      return out;
    }
  }
  // Reached only for a kind outside the six cases, and gives null.
  return Json();
}

}  // namespace

Result<json::Json> parse_json_value(std::string_view text) {
  return read_document<Json>(text, [](TextSource& s) { return read_value(s); });
}

Result<RulesConfig> parse_rules_document(std::string_view text,
                                         const std::function<bool()>& stopping) {
  return read_document<RulesConfig>(text, [&](TextSource& s) { return read_config(s, stopping); });
}

Result<RulesConfig> rules_config_from_value(const json::Json& document) {
  // No read_document stands around this walk, so a Fault thrown by the record readers is turned
  // into a failed Result here; otherwise it would reach the caller as an exception. No stopping
  // callback is passed, so the read is not cut short.
  try {
    ValueSource s(document);
    return read_config(s);
  } catch (const Fault& f) {
    return fail(f.text);
  }
}

}  // namespace pivane::rules
