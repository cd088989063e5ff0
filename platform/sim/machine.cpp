/*
 * Turns the JSON description of a simulated Windows machine into a Machine and offers helpers that
 * read or write parts of it. Text is parsed into a JSON document, a Node walks that document while
 * keeping the path for error messages, and one reader per kind of record fills the matching
 * struct. The readers preset derived defaults and then let the members present override them, so
 * the order of statements carries meaning. The first fault ends the whole load. LiveMachine puts a
 * cache shared within the process in front of this parsing.
 */
#include "platform/sim/machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "common/guid.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_registry.hpp"

namespace pivane::platform::sim {
namespace {

using json::Json;

// A member of the document together with its path ("adapters[1].unicast[0]"), so every
// content fault names where it is.
class Node {
 public:
  // Only the path is owned. The JSON value is held by reference, so the parsed document must
  // outlive this node and the nodes derived from it; a node over a temporary document would
  // dangle.
  Node(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

  const Json& value() const { return value_; }
  const std::string& path() const { return path_; }
  // The root has an empty path and is called "the document" in messages, so a fault there doesn't
  // begin with a bare colon.
  Error fault(std::string_view what) const {
    return Error(fmt::format("{}: {}", path_.empty() ? "the document" : path_, what));
  }
  // A member set to null counts as absent, so everything built on this treats `"pid": null` like
  // no pid at all. The path grows by a dot and the key, except at the root, where the key stands
  // alone: "adapters" first, then "adapters[0].unicast".
  std::optional<Node> member(std::string_view key) const {
    const Json* v = json::find(value_, key);
    if (!v || v->is_null()) return std::nullopt;
    return Node(*v, path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key));
  }
  Result<Node> required(std::string_view key) const {
    if (auto m = member(key)) return *m;
    return fail(fault(fmt::format("missing field `{}`", key)));
  }
  // Calls `f` on each element in order and stops at the first failure, handing it on. An absent or
  // null list succeeds without a call, while another kind of value is a fault. `f` receives a node
  // whose path carries the index, counted from 0.
  template <class F>
  Result<> each(std::string_view key, F f) const {
    auto list = member(key);
    if (!list) return {};
    if (!list->value_.is_array())
      return fail(list->fault(json::invalid_type(list->value_, "a list")));
    for (std::size_t i = 0; i < list->value_.size(); ++i) {
      Node item(list->value_[i], fmt::format("{}[{}]", list->path_, i));
      if (auto r = f(item); !r) return r;
    }
    return {};
  }

  // Reads every element of a list member with `read_one(node, element)`.
  template <class T, class F>
  Result<> list(std::string_view key, std::vector<T>& out, F read_one) const {
    return each(key, [&](const Node& item) -> Result<> {
      // Each element starts from its struct's own defaults and is appended only after it was read
      // whole, so a failing element never enters `out`. Elements already in `out` stay, which lets
      // a caller add to a list that isn't empty.
      T element;
      if (auto r = read_one(item, element); !r) return r;
      out.push_back(std::move(element));
      return {};
    });
  }

  // An absent member leaves `out` as it was. The record readers rely on this: they store a default
  // first and read over it. With `needed` set, absence, and so null too, is a fault. A failed
  // conversion leaves `out` alone and is reported under the member's path.
  template <class T>
  Result<> read(std::string_view key, T& out, bool needed = false) const {
    auto m = member(key);
    if (!m) {
      if (needed) return fail(fault(fmt::format("missing field `{}`", key)));
      return {};
    }
    auto value = m->template as<T>();
    if (!value) return fail(m->fault(value.error().message()));
    out = std::move(*value);
    return {};
  }
  // For an optional target, this overload converts to the inner type. Absence keeps the present
  // content rather than clearing it, so a JSON null can't reset a value that was preset; readers
  // that need an empty optional use a special word instead.
  template <class T>
  Result<> read(std::string_view key, std::optional<T>& out) const {
    auto m = member(key);
    if (!m) return {};
    auto value = m->template as<T>();
    if (!value) return fail(m->fault(value.error().message()));
    out = std::move(*value);
    return {};
  }

  // Declared without a general body: the specialisations below supply the conversions. A further
  // target type needs its own specialisation, declared before code that uses it is instantiated.
  template <class T>
  Result<T> as() const;

 private:
  const Json& value_;
  std::string path_;
};

template <>
Result<std::string> Node::as<std::string>() const {
  return json::as_string(value_);
}
template <>
Result<bool> Node::as<bool>() const {
  return json::as_bool(value_);
}
template <>
Result<std::uint64_t> Node::as<std::uint64_t>() const {
  return json::as_u64(value_);
}
template <>
Result<std::uint32_t> Node::as<std::uint32_t>() const {
  return json::as_u32(value_);
}
template <>
Result<std::uint16_t> Node::as<std::uint16_t>() const {
  // The number goes through the 32-bit conversion first and is then narrowed with a check, so
  // 65535 passes while 65536 is a fault instead of wrapping to 0.
  auto n = json::as_u32(value_);
  if (!n) return fail(std::move(n.error()));
  if (*n > 0xFFFF) return fail(fmt::format("invalid value: integer `{}`, expected u16", *n));
  return static_cast<std::uint16_t>(*n);
}
template <>
Result<std::int32_t> Node::as<std::int32_t>() const {
  if (!value_.is_number_integer()) return fail(json::invalid_type(value_, "an i32"));
  // A number above INT64_MAX turns negative in this conversion: 18446744073709551615 would become
  // -1 and pass the range test. The second look at the unsigned value below catches that case.
  const auto n = value_.get<std::int64_t>();
  if (n < INT32_MIN || n > INT32_MAX ||
      (value_.is_number_unsigned() && value_.get<std::uint64_t>() > INT32_MAX))
    return fail(fmt::format("invalid value: integer `{}`, expected i32", value_.dump()));
  return static_cast<std::int32_t>(n);
}
template <>
Result<std::uint8_t> Node::as<std::uint8_t>() const {
  auto n = json::as_u32(value_);
  if (!n) return fail(std::move(n.error()));
  if (*n > 0xFF) return fail(fmt::format("invalid value: integer `{}`, expected u8", *n));
  return static_cast<std::uint8_t>(*n);
}
// A UTF-16 text: a JSON string, or {"utf16": [code units]} for texts that are not valid
// Unicode.
template <>
Result<Utf16> Node::as<Utf16>() const {
  return utf16_from_json(value_);
}
template <>
Result<std::vector<std::string>> Node::as<std::vector<std::string>>() const {
  if (!value_.is_array()) return fail(json::invalid_type(value_, "a list of strings"));
  std::vector<std::string> out;
  // The first element that is not a string ends the conversion. No index is added here, so the
  // message carries the path of the list.
  for (const auto& item : value_) {
    auto text = json::as_string(item);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}
// A time: 100-ns intervals since 1601 as a number, or "2026-12-15T08:02:11Z" on a day of the
// calendar from 1601, the start of a Windows file time.
Result<FileTime> read_time(const Node& node) {
  // The parser marks integers from 0 up as unsigned, so a negative or fractional number doesn't
  // match here and ends in the fault below.
  if (node.value().is_number_unsigned()) return node.value().get<std::uint64_t>();
  if (!node.value().is_string())
    return fail(
        node.fault("expected a time as 100-ns intervals since 1601 or \"YYYY-MM-DDTHH:MM:SSZ\""));
  const std::string& s = node.value().get_ref<const std::string&>();
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // The length is compared first, which keeps the loop inside both strings. Once the shape holds,
  // each `d` position is an ASCII digit and the fixed offsets below are valid.
  bool shaped = s.size() == kShape.size();
  for (std::size_t i = 0; shaped && i < s.size(); ++i)
    shaped = kShape[i] == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == kShape[i];
  if (!shaped)
    return fail(
        node.fault("expected a time as 100-ns intervals since 1601 or \"YYYY-MM-DDTHH:MM:SSZ\""));
  // Reads a run of decimal digits at a fixed position. In "2026-12-15T08:02:11Z", number(5, 2)
  // takes '1' and then '2', giving 1 and then 1 * 10 + 2 = 12. It does no checking itself and
  // depends on the shape test above.
  auto number = [&](std::size_t at, std::size_t digits) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + digits; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
  };
  CivilTime c;
  c.year = static_cast<int>(number(0, 4));
  c.month = number(5, 2);
  c.day = number(8, 2);
  c.hour = number(11, 2);
  c.minute = number(14, 2);
  c.second = number(17, 2);
  // The shape alone would let "2025-02-29T00:00:00Z" through. The calendar type knows the length
  // of each month, so date.ok() turns that day down. A second of 60 is refused as well, so leap
  // seconds can't be written.
  const std::chrono::year_month_day date{std::chrono::year{c.year}, std::chrono::month{c.month},
                                         std::chrono::day{c.day}};
  // Before 1601, or off the calendar, the count would be wrong: no file time holds it.
  if (c.year < 1601 || !date.ok() || c.hour > 23 || c.minute > 59 || c.second > 59)
    return fail(node.fault(fmt::format("\"{}\" is not a time on the calendar from 1601", s)));
  return from_civil(c);
}

// Evaluates the expression once and leaves the enclosing function or lambda with its error, so
// that one must return Result<>. The do/while makes it a single statement, which is why it can be
// the body of an unbraced `for` below.
#define PV_TRY(expr)                      \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

bool valid_address(const std::string& text) { return parse_raw_address(text).has_value(); }

Result<> read_adapter(const Node& n, Adapter& a) {
  PV_TRY(n.read("net_luid_index", a.net_luid_index, true));
  PV_TRY(n.read("if_type", a.if_type));
  PV_TRY(n.read("if_index", a.if_index, true));
  // The IPv6 index follows the IPv4 one unless the document names its own, so this copy has to
  // come after if_index is read and before ipv6_if_index is.
  a.ipv6_if_index = a.if_index;
  PV_TRY(n.read("ipv6_if_index", a.ipv6_if_index));
  // The index is shifted up by 24 bits next, and the interface type begins at bit 48. A larger
  // index would spill into the type, so it is refused before the LUID is built.
  if (a.net_luid_index > 0xFFFFFF) return fail(n.fault("net_luid_index must fit in 24 bits"));
  // The LUID is computed from the type in bits 48 to 63 and the index in bits 24 to 47, with the
  // low 24 bits zero. Type 6 with index 1 gives 0x0006000001000000. Routes that name their
  // interface take this value, so it must be set before they are read.
  a.luid = (static_cast<std::uint64_t>(a.if_type & 0xFFFF) << 48) |
           (static_cast<std::uint64_t>(a.net_luid_index) << 24);
  PV_TRY(n.read("adapter_name", a.adapter_name, true));
  PV_TRY(n.read("friendly_name", a.friendly_name, true));
  PV_TRY(n.read("description", a.description));
  PV_TRY(n.read("oper_status", a.oper_status));
  PV_TRY(n.read("ipv4_metric", a.ipv4_metric));
  PV_TRY(n.read("ipv6_metric", a.ipv6_metric));
  PV_TRY(n.read("pnp_instance_id", a.pnp_instance_id));
  return n.each("unicast", [&](const Node& u) -> Result<> {
    UnicastAddress addr;
    PV_TRY(u.read("address", addr.address, true));
    // The address is checked while loading, so a typing error is reported with the path of its
    // entry.
    if (!valid_address(addr.address))
      return fail(u.fault(fmt::format("\"{}\" is not an IPv4 or IPv6 address", addr.address)));
    PV_TRY(u.read("prefix_length", addr.prefix_length));
    PV_TRY(u.read("dad_state", addr.dad_state));
    PV_TRY(u.read("suffix_origin", addr.suffix_origin));
    a.unicast.push_back(std::move(addr));
    return {};
  });
}

// Needs the adapters already read, since a route may refer to one by name.
Result<> read_route(const Node& n, Route& r, const std::vector<Adapter>& adapters) {
  PV_TRY(n.read("destination", r.destination, true));
  if (auto slash = r.destination.find('/');
      slash == std::string::npos || !valid_address(r.destination.substr(0, slash)) ||
      r.destination.size() == slash + 1 ||
      r.destination.find_first_not_of("0123456789", slash + 1) != std::string::npos ||
      r.destination.size() > slash + 4)
    return fail(n.fault(
        fmt::format("\"{}\" is not an address, a solidus and a prefix length", r.destination)));
  // A route names its interface by the adapter's friendly name or by LUID.
  if (auto via = n.member("interface")) {
    auto name = via->as<std::string>();
    if (!name) return fail(via->fault(name.error().message()));
    bool found = false;
    for (const auto& a : adapters) {
      // Names are compared as UTF-8 and by exact case. The search runs through to the end, so when
      // two adapters share a name the later one supplies the LUID.
      if (utf16_to_utf8(a.friendly_name) == *name) {
        r.luid = a.luid;
        found = true;
      }
    }
    if (!found) return fail(via->fault(fmt::format("no adapter is named \"{}\"", *name)));
  } else {
    PV_TRY(n.read("luid", r.luid, true));
  }
  r.next_hop = r.destination.find(':') == std::string::npos ? "0.0.0.0" : "::";
  PV_TRY(n.read("next_hop", r.next_hop));
  PV_TRY(n.read("metric", r.metric));
  PV_TRY(n.read("protocol", r.protocol));
  PV_TRY(n.read("origin", r.origin));
  return {};
}

Result<> read_window(const Node& n, Window& w) {
  PV_TRY(n.read("hwnd", w.hwnd, true));
  PV_TRY(n.read("class", w.class_name));
  PV_TRY(n.read("title", w.title));
  PV_TRY(n.read("visible", w.visible));
  PV_TRY(n.read("owner", w.owner));
  PV_TRY(n.read("ex_style", w.ex_style));
  // Three cases: an absent member keeps the struct's default, the word "fails" empties the
  // optional, and anything else must convert to its value type. The word is needed because null
  // counts as absent.
  if (auto cloaked = n.member("cloaked")) {
    if (cloaked->value().is_string() && cloaked->value() == "fails") {
      w.cloaked = std::nullopt;
    } else {
      PV_TRY(n.read("cloaked", w.cloaked));
    }
  }
  return n.each("children", [&](const Node& c) -> Result<> {
    ChildWindow child;
    PV_TRY(c.read("hwnd", child.hwnd, true));
    PV_TRY(c.read("pid", child.pid, true));
    w.children.push_back(child);
    return {};
  });
}

Result<> read_process(const Node& n, Process& p) {
  PV_TRY(n.read("pid", p.pid, true));
  PV_TRY(n.read("parent_pid", p.parent_pid));
  PV_TRY(n.read("session_id", p.session_id));
  PV_TRY(n.read("image_path", p.image_path, true));
  // read_time puts the node's path into its own errors, so they are passed on without wrapping
  // them again.
  if (auto created = n.member("created")) {
    auto t = read_time(*created);
    if (!t) return fail(std::move(t.error()));
    p.created = *t;
  }
  PV_TRY(n.read("package_family", p.package_family));
  PV_TRY(n.read("token_groups", p.token_groups));
  PV_TRY(n.read("hosted_services", p.hosted_services));
  PV_TRY(n.read("openable", p.openable));
  PV_TRY(n.read("fails", p.fails));
  // Each name is compared with the known queries, since fails_query() matches plain text and a
  // misspelt name would otherwise never match and go unnoticed.
  for (const auto& query : p.fails)
    if (query != "session_id" && query != "open" && query != "times" && query != "image" &&
        query != "package_family")
      return fail(n.fault(fmt::format(
          "\"{}\" in `fails` is not one of session_id, open, times, image, package_family",
          query)));
  return n.each("windows", [&](const Node& w) -> Result<> {
    Window window;
    PV_TRY(read_window(w, window));
    p.windows.push_back(std::move(window));
    return {};
  });
}

Result<> read_service(const Node& n, Service& s) {
  PV_TRY(n.read("name", s.name, true));
  // The display name defaults to the service name, so a service needs only `name` and
  // `binary_path_name`. The default has to be set before the read that may replace it.
  s.display_name = utf8_to_utf16(s.name);
  PV_TRY(n.read("display_name", s.display_name));
  PV_TRY(n.read("type", s.type));
  PV_TRY(n.read("state", s.state));
  PV_TRY(n.read("pid", s.pid));
  PV_TRY(n.read("start_type", s.start_type));
  PV_TRY(n.read("error_control", s.error_control));
  PV_TRY(n.read("binary_path_name", s.binary_path_name, true));
  PV_TRY(n.read("service_sid_type", s.service_sid_type));
  PV_TRY(n.read("dependencies", s.dependencies));
  PV_TRY(n.read("account", s.account));
  PV_TRY(n.read("description", s.description));
  PV_TRY(n.read("security_descriptor", s.security_descriptor));
  PV_TRY(n.read("config_readable", s.config_readable));
  PV_TRY(n.read("controls_accepted", s.controls_accepted));
  PV_TRY(n.read("win32_exit_code", s.win32_exit_code));
  PV_TRY(n.read("checkpoint", s.checkpoint));
  PV_TRY(n.read("wait_hint_ms", s.wait_hint_ms));
  PV_TRY(n.read("failure_reset_secs", s.failure_reset_secs));
  PV_TRY(n.read("failure_count", s.failure_count));
  PV_TRY(n.read("delete_pending", s.delete_pending));
  PV_TRY(n.read("instance", s.instance));
  // Both members are optional, so an empty object still adds an action made of the struct's
  // defaults. The order of the list is kept.
  return n.each("failure_actions", [&](const Node& a) -> Result<> {
    FailureAction action;
    PV_TRY(a.read("kind", action.kind));
    PV_TRY(a.read("delay_ms", action.delay_ms));
    s.failure_actions.push_back(action);
    return {};
  });
}

Result<> read_package(const Node& n, PackagedApp& p) {
  PV_TRY(n.read("family_name", p.family_name, true));
  // The name defaults to the part of the family name before the first underscore:
  // "Sample.App_abc123" gives "Sample.App". Without an underscore, find returns npos and the whole
  // family name is taken.
  p.name = p.family_name.substr(0, p.family_name.find('_'));
  PV_TRY(n.read("name", p.name));
  // The string "unreadable" empties the optional, which is distinct from leaving the member out:
  // then the package name is used. A display name that really is that word can still be given in
  // the {"utf16": [...]} form, as that is not a JSON string.
  if (auto d = n.member("display_name")) {
    if (d->value().is_string() && d->value() == "unreadable") {
      p.display_name = std::nullopt;
    } else {
      PV_TRY(n.read("display_name", p.display_name));
    }
  } else {
    p.display_name = utf8_to_utf16(p.name);
  }
  PV_TRY(n.read("publisher_display_name", p.publisher_display_name));
  PV_TRY(n.read("installed_path", p.installed_path, true));
  PV_TRY(n.read("is_framework", p.is_framework));
  PV_TRY(n.read("is_resource_package", p.is_resource_package));
  PV_TRY(n.read("signature_kind", p.signature_kind));
  PV_TRY(n.read("app_list_entries", p.app_list_entries));
  PV_TRY(n.read("full_trust", p.full_trust));
  PV_TRY(n.read("icon", p.icon));
  PV_TRY(n.read("icon_size", p.icon_size));
  // Maps names of package facts to codes. Names outside the table are refused, so a misspelt one
  // can't silently do nothing. The read is marked as needed, which makes a null code a fault too.
  if (auto f = n.member("faults")) {
    static constexpr std::string_view kFacts[] = {"is_framework",
                                                  "is_resource_package",
                                                  "id",
                                                  "family_name",
                                                  "name",
                                                  "display_name",
                                                  "publisher_display_name",
                                                  "installed_path",
                                                  "signature_kind",
                                                  "app_list_entries",
                                                  "app_user_model_id"};
    if (!f->value().is_object())
      return fail(f->fault(json::invalid_type(f->value(), "an object of codes")));
    for (auto it = f->value().begin(); it != f->value().end(); ++it) {
      if (std::ranges::find(kFacts, it.key()) == std::end(kFacts))
        return fail(f->fault(fmt::format("unknown fact `{}`", it.key())));
      PV_TRY(f->read(it.key(), p.faults[it.key()], true));
    }
  }
  return {};
}

Result<> read_udp_endpoint(const Node& n, UdpEndpoint& u) {
  PV_TRY(n.read("local_address", u.local_address));
  PV_TRY(n.read("local_port", u.local_port));
  PV_TRY(n.read("owning_process", u.owning_process));
  return {};
}

Result<> read_tcp_connection(const Node& n, TcpConnection& t) {
  PV_TRY(n.read("local_address", t.local_address, true));
  PV_TRY(n.read("local_scope_id", t.local_scope_id));
  PV_TRY(n.read("local_port", t.local_port, true));
  PV_TRY(n.read("remote_address", t.remote_address, true));
  PV_TRY(n.read("remote_scope_id", t.remote_scope_id));
  PV_TRY(n.read("remote_port", t.remote_port, true));
  PV_TRY(n.read("state", t.state));
  PV_TRY(n.read("owning_pid", t.owning_pid, true));
  return {};
}

Result<> read_tcp_reset(const Node& n, TcpReset& t) {
  PV_TRY(n.read("family", t.family, true));
  PV_TRY(n.read("local_address", t.local_address, true));
  PV_TRY(n.read("local_port", t.local_port, true));
  PV_TRY(n.read("remote_address", t.remote_address, true));
  PV_TRY(n.read("remote_port", t.remote_port, true));
  PV_TRY(n.read("owning_pid", t.owning_pid, true));
  PV_TRY(n.read("via", t.via, true));
  return {};
}

Result<> read_traffic(const Node& n, TrafficAttempt& t) {
  PV_TRY(n.read("pid", t.pid, true));
  if (auto protocol = n.member("protocol")) {
    const Json& v = protocol->value();
    // The two names stand for the IP protocol numbers, 6 for TCP and 17 for UDP. They are matched
    // by exact case, and other protocols have to be given as numbers.
    if (v.is_string() && (v == "TCP" || v == "UDP")) {
      t.protocol = v == "TCP" ? 6 : 17;
    } else if (v.is_string()) {
      return fail(
          protocol->fault(fmt::format("unknown protocol {} (TCP, UDP or a number)", v.dump())));
    } else {
      PV_TRY(n.read("protocol", t.protocol));
    }
  }
  PV_TRY(n.read("remote", t.remote, true));
  PV_TRY(n.read("port", t.port, true));
  PV_TRY(n.read("local", t.local));
  PV_TRY(n.read("socket", t.socket));
  PV_TRY(n.read("ago_secs", t.ago_secs));
  // The remote address is parsed here both to check it and to learn its family, which decides the
  // socket default below.
  auto remote = parse_raw_address(t.remote);
  if (!remote) return fail(n.fault(fmt::format("\"{}\" is not an IP address", t.remote)));
  if (t.local && !valid_address(*t.local))
    return fail(n.fault(fmt::format("\"{}\" is not an IP address", *t.local)));
  if (t.socket.empty()) t.socket = remote->family == kAfInet ? "ipv4" : "ipv6";
  if (t.socket != "ipv4" && t.socket != "ipv6" && t.socket != "dual-stack")
    return fail(n.fault(fmt::format("unknown socket \"{}\" (ipv4, ipv6 or dual-stack)", t.socket)));
  return {};
}

constexpr std::string_view kDefaultCatalog =
    "C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\system.cat";

// Accepts exactly eight hexadecimal digits in either case. The cast matters: isxdigit is undefined
// for a negative char, which a byte of non-ASCII text may be.
bool is_translation(std::string_view t) {
  return t.size() == 8 && std::ranges::all_of(t, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

Result<> read_catalog(const Node& n, CatalogEntry& c) {
  // Starting from "SHA256" makes an absent member mean the same as that word. In that case
  // c.algorithm keeps the entry's own default; only "default" empties it.
  std::string algorithm = "SHA256";
  PV_TRY(n.read("algorithm", algorithm));
  if (algorithm == "default") {
    c.algorithm = std::nullopt;
  } else if (algorithm != "SHA256") {
    return fail(n.fault(fmt::format("unknown algorithm \"{}\" (SHA256 or default)", algorithm)));
  }
  c.file = std::string(kDefaultCatalog);
  PV_TRY(n.read("file", c.file));
  PV_TRY(n.read("signer", c.signer, true));
  PV_TRY(n.read("trust_result", c.trust_result));
  return {};
}

Result<> read_file_facts(const Node& n, FileFacts& f) {
  PV_TRY(n.read("path", f.path, true));
  // The older form: one translation with its FileDescription.
  std::optional<std::string> translation;
  // Both members are read into locals because they feed two lists. With only a description, the
  // table is filed under 040904b0, and the step further down that derives translations then lists
  // 040904b0 as well.
  std::optional<Utf16> description;
  PV_TRY(n.read("translation", translation));
  PV_TRY(n.read("file_description", description));
  if (translation) f.translations.push_back(*translation);
  if (description)
    f.strings.push_back({translation.value_or("040904b0"), {{"FileDescription", *description}}});
  // A list given here replaces the one started by the older member; it is not merged with it.
  PV_TRY(n.read("translations", f.translations));
  if (auto tables = n.member("strings")) {
    if (!tables->value().is_object())
      return fail(tables->fault(json::invalid_type(tables->value(), "an object")));
    // String tables in the newer form replace the one made from `file_description`. The clear is
    // needed because the tables are appended one by one below.
    f.strings.clear();
    for (auto it = tables->value().begin(); it != tables->value().end(); ++it) {
      // The table is fetched through required(), so a null table is a fault and later messages
      // carry its path.
      auto table = tables->required(it.key());
      if (!table) return fail(std::move(table.error()));
      if (!table->value().is_object())
        return fail(table->fault(json::invalid_type(table->value(), "an object")));
      VersionStrings strings{it.key(), {}};
      for (auto value = table->value().begin(); value != table->value().end(); ++value)
        PV_TRY(table->read(value.key(), strings.values[value.key()], true));
      f.strings.push_back(std::move(strings));
    }
  }
  // When the document names no translation in either form, each string table supplies its own. An
  // explicit empty `translations` list still counts as given, which allows string tables that no
  // translation lists.
  if (!n.member("translations") && !translation)
    for (const auto& table : f.strings) f.translations.push_back(table.translation);
  // Checked only now, after the older and newer forms and the derived entries have come together,
  // so one pass covers them all.
  for (const auto& t : f.translations)
    if (!is_translation(t))
      return fail(n.fault(fmt::format("\"{}\" is not a translation (like 040904b0)", t)));
  for (const auto& table : f.strings)
    if (!is_translation(table.translation))
      return fail(
          n.fault(fmt::format("\"{}\" is not a translation (like 040904b0)", table.translation)));
  PV_TRY(n.read("file_version", f.file_version));
  if (f.file_version && !parse_file_version(*f.file_version))
    return fail(
        n.fault(fmt::format("\"{}\" is not a file version (like 10.0.22621.1)", *f.file_version)));
  // A file has a version resource as soon as it has a translation, a string table or a file
  // version. The read that follows lets the document overrule this either way.
  f.version_resource = !f.translations.empty() || !f.strings.empty() || f.file_version;
  PV_TRY(n.read("version_resource", f.version_resource));

  PV_TRY(n.read("signer", f.signer));
  // The flag is shorthand for one particular result code. `trust_result` is read after it, so an
  // explicit code wins over the flag.
  bool trusted = true;
  PV_TRY(n.read("signature_trusted", trusted));
  if (!trusted) f.trust_result = 0x80096010;  // TRUST_E_BAD_DIGEST
  PV_TRY(n.read("trust_result", f.trust_result));
  // The older form: one SHA-256 catalog.
  if (auto signer = n.member("catalog_signer")) {
    CatalogEntry c{.file = std::string(kDefaultCatalog)};
    PV_TRY(n.read("catalog_signer", c.signer, true));
    f.catalogs.push_back(std::move(c));
  }
  // Entries are appended, so a catalog from the older member stays first and those of the list
  // follow it.
  PV_TRY(n.list("catalogs", f.catalogs, read_catalog));
  PV_TRY(n.read("icon", f.icon));
  PV_TRY(n.read("icon_size", f.icon_size));
  return {};
}

// Reads the sections in a fixed order and returns at the first fault, leaving `m` partly filled;
// the caller must then discard it. Absent sections keep the defaults of Machine. Members it
// doesn't know are not reported.
Result<> read_machine(const Node& root, Machine& m) {
  if (!root.value().is_object())
    return fail(root.fault(json::invalid_type(root.value(), "an object")));
  if (auto v = root.member("windows_version")) {
    PV_TRY(v->read("major", m.windows_version.major));
    PV_TRY(v->read("minor", m.windows_version.minor));
    PV_TRY(v->read("build", m.windows_version.build));
    PV_TRY(v->read("error", m.windows_version.error));
  }
  PV_TRY(root.read("service_control_timeout_ms", m.service_control_timeout_ms));
  // The older form: a flag, false for a user who cancels.
  bool granted = true;
  PV_TRY(root.read("elevation_granted", granted));
  if (!granted) m.elevation.answer = ElevationAnswer::Cancel;
  if (auto e = root.member("elevation")) {
    if (!e->value().is_object()) return fail(e->fault(json::invalid_type(e->value(), "an object")));
    // An `elevation` object replaces the older flag entirely. With `elevation_granted` false and
    // an `elevation` holding only `error`, the answer is first Cancel and then becomes Consent,
    // because "consent" is the default here.
    std::string answer = "consent";
    PV_TRY(e->read("answer", answer));
    auto parsed = parse_elevation_answer(answer);
    if (!parsed)
      return fail(
          e->fault(fmt::format("unknown answer \"{}\" (consent, cancel or refuse)", answer)));
    m.elevation.answer = *parsed;
    PV_TRY(e->read("error", m.elevation.error));
  }
  if (auto env = root.member("environment")) {
    if (!env->value().is_object())
      return fail(env->fault(json::invalid_type(env->value(), "an object")));
    // Walks the members by key but reads each through the node, so a value that is not a string is
    // reported with its path, and null is a fault rather than an absent variable.
    for (auto it = env->value().begin(); it != env->value().end(); ++it) {
      std::string value;
      PV_TRY(env->read(it.key(), value, true));
      m.environment[it.key()] = value;
    }
  }
  if (auto volumes = root.member("volumes")) {
    if (!volumes->value().is_object())
      return fail(volumes->fault(json::invalid_type(volumes->value(), "an object")));
    for (auto it = volumes->value().begin(); it != volumes->value().end(); ++it) {
      const std::string& drive = it.key();
      if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0])))
        return fail(volumes->fault(fmt::format("\"{}\" is not a drive letter", drive)));
      std::string device;
      PV_TRY(volumes->read(drive, device, true));
      // Letters are stored in upper case, so "c" and "C" share one entry and the one visited later
      // replaces the other. Lookups in this map need the upper-case letter.
      m.volumes[static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))] = device;
    }
  }
  PV_TRY(root.list("adapters", m.adapters, read_adapter));
  // The lambda hands over the adapters read just before. Moving this above them would make routes
  // that name an interface fail.
  PV_TRY(root.list("routes", m.routes,
                   [&](const Node& n, Route& r) { return read_route(n, r, m.adapters); }));
  PV_TRY(root.list("processes", m.processes, read_process));
  PV_TRY(root.list("services", m.services, read_service));
  PV_TRY(root.list("packaged_apps", m.packaged_apps, read_package));
  PV_TRY(root.list("udp_endpoints", m.udp_endpoints, read_udp_endpoint));
  PV_TRY(root.list("tcp_connections", m.tcp_connections, read_tcp_connection));
  PV_TRY(root.list("tcp_resets", m.tcp_resets, read_tcp_reset));
  PV_TRY(root.list("files", m.files, read_file_facts));
  PV_TRY(root.list("traffic", m.traffic, read_traffic));
  if (auto f = root.member("ip_helper_faults")) {
    PV_TRY(f->read("adapters_error", m.ip_helper_faults.adapters_error));
    PV_TRY(f->read("adapter_list_grows", m.ip_helper_faults.adapter_list_grows));
    PV_TRY(f->read("routes_error", m.ip_helper_faults.routes_error));
    PV_TRY(f->read("routes_missing", m.ip_helper_faults.routes_missing));
    PV_TRY(f->read("best_route_error", m.ip_helper_faults.best_route_error));
    PV_TRY(f->read("tcp_table_error", m.ip_helper_faults.tcp_table_error));
    PV_TRY(f->read("tcp_table_grows", m.ip_helper_faults.tcp_table_grows));
    PV_TRY(f->read("set_tcp_entry_error", m.ip_helper_faults.set_tcp_entry_error));
    PV_TRY(f->read("notify_address_error", m.ip_helper_faults.notify_address_error));
    PV_TRY(f->read("notify_route_error", m.ip_helper_faults.notify_route_error));
    PV_TRY(f->read("nsi_missing", m.ip_helper_faults.nsi_missing));
    PV_TRY(f->read("nsi_export_missing", m.ip_helper_faults.nsi_export_missing));
    PV_TRY(f->read("nsi_set_error", m.ip_helper_faults.nsi_set_error));
  }
  if (auto f = root.member("filtering_faults")) {
    PV_TRY(f->read("commit_error", m.filtering_faults.commit_error));
    if (auto names = f->member("add_filter_errors")) {
      if (!names->value().is_object())
        return fail(names->fault(json::invalid_type(names->value(), "an object of codes")));
      // The key is used twice, to read the code and to name its entry in the map. An entry is
      // created before its code is read, which does no harm because a fault abandons the whole
      // machine.
      for (auto it = names->value().begin(); it != names->value().end(); ++it)
        PV_TRY(names->read(it.key(), m.filtering_faults.add_filter_errors[it.key()], true));
    }
    PV_TRY(f->read("delete_filter_error", m.filtering_faults.delete_filter_error));
    PV_TRY(f->read("delete_context_error", m.filtering_faults.delete_context_error));
  }
  if (auto f = root.member("wmi_faults")) {
    PV_TRY(f->read("connect_error", m.wmi_faults.connect_error));
    PV_TRY(f->read("query_error", m.wmi_faults.query_error));
    PV_TRY(f->read("row_error_at", m.wmi_faults.row_error_at));
  }
  if (auto f = root.member("trace_faults")) {
    PV_TRY(f->read("start_error", m.trace_faults.start_error));
    if (auto providers = f->member("enable_errors")) {
      if (!providers->value().is_object())
        return fail(providers->fault(json::invalid_type(providers->value(), "an object of codes")));
      for (auto it = providers->value().begin(); it != providers->value().end(); ++it) {
        // Providers are keyed by GUID, so text that doesn't parse as one is refused. The key is
        // stored as written, without normalising its case or braces.
        if (!parse_guid(it.key()))
          return fail(providers->fault(fmt::format("\"{}\" is not a GUID", it.key())));
        PV_TRY(providers->read(it.key(), m.trace_faults.enable_errors[it.key()], true));
      }
    }
    PV_TRY(f->read("open_fails", m.trace_faults.open_fails));
    PV_TRY(f->read("process_error", m.trace_faults.process_error));
  }
  if (auto f = root.member("driver_faults")) {
    PV_TRY(f->read("redirect_inject_status", m.driver_faults.redirect_inject_status));
  }
  if (auto f = root.member("process_faults")) {
    PV_TRY(f->read("mitigation_error", m.process_faults.mitigation_error));
    PV_TRY(f->read("snapshot_error", m.process_faults.snapshot_error));
  }
  if (auto f = root.member("window_faults")) {
    PV_TRY(f->read("enumeration_error", m.window_faults.enumeration_error));
    PV_TRY(f->read("enumeration_stops_after", m.window_faults.enumeration_stops_after));
  }
  if (auto f = root.member("package_manager_faults")) {
    PV_TRY(f->read("create_error", m.package_manager_faults.create_error));
    PV_TRY(f->read("find_error", m.package_manager_faults.find_error));
  }
  if (auto f = root.member("file_faults")) {
    if (auto paths = f->member("write_errors")) {
      if (!paths->value().is_object())
        return fail(paths->fault(json::invalid_type(paths->value(), "an object of codes")));
      for (auto it = paths->value().begin(); it != paths->value().end(); ++it)
        PV_TRY(paths->read(it.key(), m.file_faults.write_errors[it.key()], true));
    }
  }
  if (auto f = root.member("shell_faults"))
    PV_TRY(f->read("open_error", m.shell_faults.open_error));
  PV_TRY(root.list("monitors", m.monitors, [](const Node& n, Monitor& out) -> Result<> {
    // Reads a rectangle into four separate edges. An absent one leaves them as they were, but one
    // that is present must have all four. Right may equal left and bottom may equal top, so an
    // empty rectangle is accepted; only a reversed one is a fault.
    auto rect = [&](std::string_view key, std::int32_t& l, std::int32_t& t, std::int32_t& r,
                    std::int32_t& b) -> Result<> {
      auto member = n.member(key);
      if (!member) return {};
      PV_TRY(member->read("left", l, true));
      PV_TRY(member->read("top", t, true));
      PV_TRY(member->read("right", r, true));
      PV_TRY(member->read("bottom", b, true));
      if (r < l || b < t)
        return fail(member->fault("the rectangle's right or bottom lies before its left or top"));
      return {};
    };
    PV_TRY(rect("rect", out.left, out.top, out.right, out.bottom));
    // Without a work area the whole monitor is one.
    out.work_left = out.left;
    // These copies must follow the read of `rect` and precede that of `work_area`, so that the
    // default is the size just read rather than the struct's own.
    out.work_top = out.top;
    out.work_right = out.right;
    out.work_bottom = out.bottom;
    PV_TRY(rect("work_area", out.work_left, out.work_top, out.work_right, out.work_bottom));
    PV_TRY(n.read("dpi", out.dpi));
    PV_TRY(n.read("primary", out.primary));
    PV_TRY(n.read("info_fails", out.info_fails));
    PV_TRY(n.read("dpi_error", out.dpi_error));
    return {};
  }));
  // The list never ends up empty: without any monitors, one primary monitor with the struct's
  // defaults is added.
  if (m.monitors.empty()) m.monitors.push_back(Monitor{.primary = true});
  // Makes sure at least one monitor is primary by choosing the first when none is marked. Several
  // marked ones are left as they are.
  if (std::none_of(m.monitors.begin(), m.monitors.end(),
                   [](const Monitor& x) { return x.primary; }))
    m.monitors.front().primary = true;
  if (auto f = root.member("ui_faults")) {
    if (auto errors = f->member("create_window_errors")) {
      if (!errors->value().is_object())
        return fail(errors->fault(json::invalid_type(errors->value(), "an object of codes")));
      for (auto it = errors->value().begin(); it != errors->value().end(); ++it)
        PV_TRY(errors->read(it.key(), m.ui_faults.create_window_errors[it.key()], true));
    }
    PV_TRY(f->read("icon_missing", m.ui_faults.icon_missing));
    PV_TRY(f->read("dark_mode_error", m.ui_faults.dark_mode_error));
    if (auto crash = f->member("post_crash")) {
      PostCrash c;
      PV_TRY(crash->read("thread", c.thread, true));
      PV_TRY(crash->read("terminate", c.terminate));
      PV_TRY(crash->read("message", c.message));
      PV_TRY(crash->read("call", c.call));
      // Checked after the read so that a default is tested together with a given value. The crash
      // is stored only once all its members have passed.
      if (c.call != "post_message" && c.call != "create_window")
        return fail(crash->fault(R"(`call` is "post_message" or "create_window")"));
      m.ui_faults.post_crash = std::move(c);
    }
  }
  if (auto answers = root.member("ui_answers")) {
    if (!answers->value().is_object())
      return fail(answers->fault(json::invalid_type(answers->value(), "an object of lists")));
    // Only the outer object is checked. The answers are kept as raw JSON, so the shape of each
    // list remains for the code that uses them to judge.
    m.ui_answers = answers->value();
  }
  if (auto reg = root.member("registry")) {
    if (!reg->value().is_object())
      return fail(reg->fault(json::invalid_type(reg->value(), "an object")));
    for (auto key = reg->value().begin(); key != reg->value().end(); ++key) {
      // The node is built by hand instead of through member(), which would treat null as absent.
      // Here a null key reaches the type check and is reported as a fault.
      Node values(key.value(), fmt::format("{}.{}", reg->path(), key.key()));
      if (!values.value().is_object())
        return fail(values.fault(json::invalid_type(values.value(), "an object of values")));
      // Looking the key up creates it, so a registry key with no values, written as {}, still
      // exists in the result.
      auto& out = m.registry[key.key()];
      for (auto v = values.value().begin(); v != values.value().end(); ++v) {
        auto value = reg_value_from_json(v.value());
        if (!value)
          return fail(Node(v.value(), fmt::format("{}.{}", values.path(), v.key()))
                          .fault(value.error().message()));
        out[v.key()] = std::move(*value);
      }
    }
  }
  return {};
}

#undef PV_TRY

}  // namespace

// Reads a single service apart from a whole machine. `where` becomes the starting path, so a fault
// reads as if the service had been met at that place in a document.
Result<Service> parse_service(const Json& value, std::string_view where) {
  Service s;
  if (auto r = read_service(Node(value, std::string(where)), s); !r)
    return fail(std::move(r.error()));
  return s;
}

// Writes the member names that read_service() reads, so parse_service() can take the result back.
// A field added to one of them belongs in the other too, or it is lost on the way through JSON.
Json service_to_json(const Service& s) {
  Json out = {{"name", s.name},
              {"display_name", utf16_to_json(s.display_name)},
              {"type", s.type},
              {"state", s.state},
              {"pid", s.pid},
              {"start_type", s.start_type},
              {"error_control", s.error_control},
              {"binary_path_name", s.binary_path_name},
              {"service_sid_type", s.service_sid_type},
              {"dependencies", s.dependencies},
              {"account", s.account},
              {"description", s.description},
              {"config_readable", s.config_readable}};
  // Left out when unset, so reading the result back leaves the optional untouched.
  if (s.security_descriptor) out["security_descriptor"] = *s.security_descriptor;
  out["controls_accepted"] = s.controls_accepted;
  out["win32_exit_code"] = s.win32_exit_code;
  out["checkpoint"] = s.checkpoint;
  out["wait_hint_ms"] = s.wait_hint_ms;
  out["failure_reset_secs"] = s.failure_reset_secs;
  out["failure_count"] = s.failure_count;
  out["delete_pending"] = s.delete_pending;
  out["instance"] = s.instance;
  // Starts as an explicit array so that a service without actions writes [] rather than null.
  Json actions = Json::array();
  for (const auto& a : s.failure_actions)
    actions.push_back({{"kind", a.kind}, {"delay_ms", a.delay_ms}});
  out["failure_actions"] = actions;
  return out;
}

// Uses the same member names as read_tcp_connection(), so an object written here can stand in the
// `tcp_connections` list.
Json tcp_connection_to_json(const TcpConnection& c) {
  return {{"local_address", c.local_address},
          {"local_scope_id", c.local_scope_id},
          {"local_port", c.local_port},
          {"remote_address", c.remote_address},
          {"remote_scope_id", c.remote_scope_id},
          {"remote_port", c.remote_port},
          {"state", c.state},
          {"owning_pid", c.owning_pid}};
}

// Matches read_tcp_reset(), which requires every one of these members; dropping one here would
// make the written object unreadable.
Json tcp_reset_to_json(const TcpReset& r) {
  return {{"family", r.family},
          {"local_address", r.local_address},
          {"local_port", r.local_port},
          {"remote_address", r.remote_address},
          {"remote_port", r.remote_port},
          {"owning_pid", r.owning_pid},
          {"via", r.via}};
}

bool Process::fails_query(std::string_view query) const {
  return std::find(fails.begin(), fails.end(), query) != fails.end();
}

// The lossy direction: text that is not valid UTF-16 can't be restored from the result. Use
// utf16_to_json() where the exact units must survive.
std::string utf16_to_utf8(const Utf16& text) { return text::from_utf16_lossy(text); }
Utf16 utf8_to_utf16(std::string_view text) { return text::to_utf16(text); }

// Valid text becomes an ordinary JSON string. Otherwise the code units are listed as numbers, so
// nothing is lost: a lone surrogate 0xD800 is written as {"utf16": [55296]}, which
// utf16_from_json() turns back into the same unit.
Json utf16_to_json(const Utf16& t) {
  if (auto valid = text::from_utf16_strict(t)) return *valid;
  Json units = Json::array();
  for (char16_t u : t) units.push_back(static_cast<unsigned>(u));
  return Json{{"utf16", units}};
}

Result<Utf16> utf16_from_json(const Json& value) {
  if (value.is_string()) return utf8_to_utf16(value.get_ref<const std::string&>());
  if (const Json* units = json::find(value, "utf16"); units && units->is_array()) {
    Utf16 out;
    for (const auto& u : *units) {
      auto n = json::as_u32(u);
      // Values above 65535 don't fit one unit and are refused rather than cut. Pairing of
      // surrogates is not checked, since unpaired ones are what this form exists for.
      if (!n || *n > 0xFFFF) return fail("expected UTF-16 code units (0 to 65535)");
      out.push_back(static_cast<char16_t>(*n));
    }
    return out;
  }
  return fail(json::invalid_type(value, "a string or {\"utf16\": [...]}"));
}

Result<Machine> parse_machine(std::string_view text, std::string_view file_name) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()).context(std::string(file_name)));
  Machine m;
  // The nodes refer into `doc`, which therefore has to live until read_machine() returns. The file
  // name is added as context here, because node paths say only where in the document a fault lies.
  if (auto r = read_machine(Node(*doc, ""), m); !r)
    return fail(std::move(r.error()).context(std::string(file_name)));
  return m;
}

Result<Machine> load_machine(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{}: the file cannot be read", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return parse_machine(text.str(), file.string());
}

std::string program_of_command_line(std::string_view cmd, const Machine& machine) {
  // A quoted path, else the text up to ".exe"/".sys".
  std::string path;
  if (cmd.starts_with('"')) {
    auto close = cmd.find('"', 1);
    // The path lies between the quotes: in "C:\a.exe" -k the closing quote is at 9, so 8
    // characters are taken from position 1. Without a closing quote, everything after the first is
    // used.
    path = std::string(
        cmd.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    std::string upper = winpath::to_upper(cmd);
    // Cutting at the extension rather than at a space keeps unquoted paths with spaces whole:
    // C:\My App\a.exe -k net has ".EXE" at 11 and is cut at 15. The position is found in the
    // upper-case copy but applied to `cmd`, so both must have the same length. Without either
    // extension the whole text is the path.
    auto end = upper.find(".EXE");
    if (end == std::string::npos) end = upper.find(".SYS");
    path = std::string(cmd.substr(0, end == std::string::npos ? cmd.size() : end + 4));
  }
  const std::string sysroot = "%SystemRoot%";
  if (winpath::starts_with_ci(path, sysroot)) {
    auto it = machine.environment.find("SystemRoot");
    // The variable is expanded only at the start of the path. A machine that doesn't define
    // SystemRoot gets C:\Windows.
    path = (it != machine.environment.end() ? it->second : std::string("C:\\Windows")) +
           path.substr(sysroot.size());
  }
  return path;
}

// Takes one to four decimal parts separated by dots and fills those not given with 0, so "10.0"
// becomes {10, 0, 0, 0}.
std::optional<std::array<std::uint16_t, 4>> parse_file_version(std::string_view text) {
  std::array<std::uint16_t, 4> parts{};
  std::size_t count = 0;
  for (std::string_view rest = text;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The count is tested before the store below, so a fifth part can't write past the array. An
    // empty part refuses "1..2" and "1.", the end pointer refuses "1a", and 65536 is refused
    // because a part has 16 bits.
    if (count == parts.size() || part.empty() || ec != std::errc() ||
        end != part.data() + part.size() || value > 0xFFFF)
      return std::nullopt;
    parts[count++] = static_cast<std::uint16_t>(value);
    if (dot == std::string_view::npos) return parts;
    rest.remove_prefix(dot + 1);
  }
}

// Collects the program paths the machine mentions, each once. Processes come first, then services,
// then files, and paths differing only in case count as one, so the spelling met first is kept.
// Empty and relative paths are dropped.
std::vector<std::string> program_files_of(const Machine& machine) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string path) {
    if (path.empty() || !winpath::is_absolute(path)) return;
    if (seen.insert(winpath::to_upper(path)).second) out.push_back(std::move(path));
  };
  for (const auto& p : machine.processes) add(p.image_path);
  for (const auto& s : machine.services) add(program_of_command_line(s.binary_path_name, machine));
  for (const auto& f : machine.files) add(f.path);
  return out;
}

std::string_view elevation_answer_name(ElevationAnswer answer) {
  switch (answer) {
    case ElevationAnswer::Consent:
      return "consent";
    case ElevationAnswer::Cancel:
      return "cancel";
    case ElevationAnswer::Refuse:
      return "refuse";
  }
  // Reached only by a value that is none of the enumerators, which is then named like Consent.
  return "consent";
}

std::optional<ElevationAnswer> parse_elevation_answer(std::string_view text) {
  // Compares with the names from elevation_answer_name(), so the spelling lives in one place. A
  // new enumerator has to be added to this list before it can be parsed. Case must match exactly.
  for (auto a : {ElevationAnswer::Consent, ElevationAnswer::Cancel, ElevationAnswer::Refuse})
    if (elevation_answer_name(a) == text) return a;
  return std::nullopt;
}

json::Json elevation_to_json(const Elevation& elevation) {
  json::Json out{{"answer", elevation_answer_name(elevation.answer)}};
  // The code is written for a refusal only; with the other answers a stored error is left out.
  if (elevation.answer == ElevationAnswer::Refuse) out["error"] = elevation.error;
  return out;
}

std::string adapter_connection_key(std::string_view adapter_name) {
  // Doubled braces are how the format string writes literal ones, so the class GUID comes out in
  // single braces and the adapter name fills the remaining {}. Braces within the adapter name
  // itself are not interpreted.
  return fmt::format(
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network\\"
      "{{4D36E972-E325-11CE-BFC1-08002BE10318}}\\{}\\Connection",
      adapter_name);
}

LiveMachine::LiveMachine(const std::filesystem::path& file) {
  // One per file and process; it goes when the last adapter reading that file does.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<CachedFile<Machine>>> files;
  // Held through lookup and creation, so two threads opening the same file can't each build a
  // cache for it.
  std::lock_guard lock(mutex);
  // Expired entries are removed before the slot is taken, since the reference to the slot must
  // stay valid until the end. Without this step the map would keep an entry for every path ever
  // used.
  std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
  // The key is the path as given, so two spellings of one file get separate caches. A new path
  // gets an empty weak pointer, whose lock() yields null and leads to the creation below.
  auto& slot = files[file];
  file_ = slot.lock();
  if (!file_) {
    // The name is captured by copy because the cache keeps the function after this constructor has
    // returned and its `file` reference is gone.
    file_ = std::make_shared<CachedFile<Machine>>(
        file, [name = file.string()](std::string_view text) { return parse_machine(text, name); });
    slot = file_;
  }
}

// Drops the error and returns null when no machine could be obtained, so callers must test the
// pointer. Use read() where the reason matters.
std::shared_ptr<const Machine> LiveMachine::current() {
  auto machine = file_->get();
  return machine ? *machine : nullptr;
}

Result<std::shared_ptr<const Machine>> LiveMachine::read() { return file_->get(); }

}  // namespace pivane::platform::sim
