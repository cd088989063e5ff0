/*
 * Writes the rules records as JSON and supplies the short text forms and the name limit that go
 * with them. The emit functions walk from config to group, rule, action and match, calling the
 * same few methods on whichever emitter they are given: TextEmitter appends characters,
 * ValueEmitter builds a json::Json tree. Field names and nesting are therefore fixed in one place
 * for both outputs. The emitters keep state between calls, so each begin needs its end, a key must
 * come directly before its value, and take comes last.
 */
#include "common/rules/model.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pivane::rules {
namespace {

// The records are walked once; an emitter turns the walk into text or a generic value.
class TextEmitter {
 public:
  explicit TextEmitter(bool pretty) : pretty_(pretty) { out_.reserve(4096); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    separate();
    write_string(k);
    out_ += pretty_ ? ": " : ":";
    // Tells the next value that it follows a key on the same line, so value_start writes no comma
    // or line break for it.
    after_key_ = true;
  }
  void string(std::string_view s) {
    value_start();
    write_string(s);
  }
  void number(std::uint64_t n) {
    value_start();
    fmt::format_to(std::back_inserter(out_), "{}", n);
  }
  void boolean(bool b) {
    value_start();
    out_ += b ? "true" : "false";
  }
  void null() {
    value_start();
    out_ += "null";
  }
  // Moves the buffer out, so one emitter serves one output.
  std::string take() { return std::move(out_); }

 private:
  // One open object or array. The flag turns false at the first member or element, and decides
  // both the comma and the line break before the closing bracket.
  struct Level {
    bool empty = true;
  };

  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    // Two spaces for each open level: a key of the root object gets 2, a key of a group gets 6,
    // being inside the root, the rule_groups array and the group itself.
    out_.append(2 * levels_.size(), ' ');
  }
  // Before a member or an element: the comma after the previous one, and its line.
  void separate() {
    // The root value has no enclosing level, so nothing is written before it.
    if (levels_.empty()) return;
    if (!levels_.back().empty) out_ += ',';
    levels_.back().empty = false;
    newline();
  }
  void value_start() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    separate();
  }
  void open(char c) {
    // Runs before the push, so that the comma and the indent are those of the parent level.
    value_start();
    out_ += c;
    levels_.push_back({});
  }
  void close(char c) {
    // The level is popped before the line break so that the bracket lines up with the parent. An
    // empty container closes at once, giving [] or {}.
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty) newline();
    out_ += c;
  }
  void write_string(std::string_view s) { json::append_quoted(out_, s); }

  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

// Builds a generic value; its objects sort their keys.
class ValueEmitter {
 public:
  void begin_object() { open(json::Json::object()); }
  void end_object() { close(); }
  void begin_array() { open(json::Json::array()); }
  void end_array() { close(); }
  // Held until put uses it. A nested object may overwrite it, because the slot for that object was
  // already made under the old key.
  void key(std::string_view k) { key_ = std::string(k); }
  void string(std::string_view s) { put(json::Json(std::string(s))); }
  void number(std::uint64_t n) { put(json::Json(n)); }
  void boolean(bool b) { put(json::Json(b)); }
  void null() { put(json::Json(nullptr)); }
  json::Json take() { return std::move(root_); }

 private:
  // Stores the value as the root, at the end of the open array, or under the last key of the open
  // object. It returns the place where the value now lives, so that open can go on filling it
  // there.
  json::Json* put(json::Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json::Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json::Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  void open(json::Json v) { stack_.push_back(put(std::move(v))); }
  void close() { stack_.pop_back(); }

  json::Json root_;
  // Pointers into the tree under root_, innermost last. They stay valid because a container
  // receives no further child while one of its children is open, so no push_back or new key moves
  // a value that is on the stack.
  std::vector<json::Json*> stack_;
  std::string key_;
};

template <class E>
void emit_identity(E& e, const AdapterIdentity& id) {
  e.begin_object();
  e.key("guid");
  e.string(id.guid);
  e.key("name");
  e.string(id.name);
  e.key("description");
  e.string(id.description);
  e.key("device_kind");
  e.string(id.device_kind);
  e.end_object();
}

template <class E>
void emit_tagged_string(E& e, std::string_view tag, const std::string& text) {
  e.begin_object();
  e.key(tag);
  e.string(text);
  e.end_object();
}

// A variant whose content is a record of two texts: a range, a service, a package.
template <class E>
void emit_pair(E& e, std::string_view tag, std::string_view k1, const std::string& v1,
               std::string_view k2, const std::string& v2) {
  e.begin_object();
  e.key(tag);
  e.begin_object();
  e.key(k1);
  e.string(v1);
  e.key(k2);
  e.string(v2);
  e.end_object();
  e.end_object();
}

template <class E>
void emit_match(E& e, const RuleMatchType& m) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The address forms become an object with the tag as its single key, while AllOtherTraffic
        // is a bare string. A new alternative of the variant would fall into the last branch and
        // be written as AllOtherTraffic without a compile error.
        if constexpr (std::is_same_v<T, RemoteIpv4Address>)
          emit_tagged_string(e, "RemoteIpv4Address", to_string(v.addr));
        else if constexpr (std::is_same_v<T, RemoteIpv4Subnet>)
          emit_tagged_string(e, "RemoteIpv4Subnet", to_string(v.net));
        else if constexpr (std::is_same_v<T, RemoteIpv4Range>)
          emit_pair(e, "RemoteIpv4Range", "start", to_string(v.range.start), "end",
                    to_string(v.range.end));
        else if constexpr (std::is_same_v<T, RemoteIpv6Address>)
          emit_tagged_string(e, "RemoteIpv6Address", to_string(v.addr));
        else if constexpr (std::is_same_v<T, RemoteIpv6Subnet>)
          emit_tagged_string(e, "RemoteIpv6Subnet", to_string(v.net));
        else if constexpr (std::is_same_v<T, RemoteIpv6Range>)
          emit_pair(e, "RemoteIpv6Range", "start", to_string(v.range.start), "end",
                    to_string(v.range.end));
        else
          e.string("AllOtherTraffic");
      },
      m);
}

template <class E>
void emit_matches(E& e, const std::vector<RuleMatchType>& matches) {
  e.key("matches");
  e.begin_array();
  for (const auto& m : matches) emit_match(e, m);
  e.end_array();
}

template <class E>
void emit_target(E& e, std::string_view key, const std::optional<TargetInterface>& t) {
  e.key(key);
  // An unset target is still written, as null, so the key appears in the record either way.
  if (!t) return e.null();
  e.begin_object();
  e.key("Adapter");
  emit_identity(e, t->adapter);
  e.end_object();
}

template <class E>
void emit_action(E& e, const ActionType& a) {
  e.begin_object();
  if (const auto* d = std::get_if<DivertAction>(&a)) {
    e.key("DivertAction");
    e.begin_object();
    emit_target(e, "target_interface_ipv4", d->target_interface_ipv4);
    emit_target(e, "target_interface_ipv6", d->target_interface_ipv6);
    emit_matches(e, d->matches);
    e.end_object();
  } else {
    // ActionType has two alternatives, so what is not a divert is this one.
    const auto& s = std::get<SystemRoutedAction>(a);
    e.key("SystemRoutedAction");
    e.begin_object();
    e.key("observed_luid");
    e.number(s.observed_luid);
    emit_matches(e, s.matches);
    e.end_object();
  }
  e.end_object();
}

template <class E>
void emit_group_match(E& e, const GroupMatchType& g) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The last branch reads family_name, so a new alternative without the PackagedApp fields
        // fails to compile here instead of going out under the wrong tag.
        if constexpr (std::is_same_v<T, AllOtherApps>)
          e.string("AllOtherApps");
        else if constexpr (std::is_same_v<T, AppPath>)
          emit_tagged_string(e, "AppPath", v.path);
        else if constexpr (std::is_same_v<T, FolderPath>)
          emit_tagged_string(e, "FolderPath", v.path);
        else if constexpr (std::is_same_v<T, Service>)
          emit_pair(e, "Service", "name", v.name, "display_name", v.display_name);
        else
          emit_pair(e, "PackagedApp", "family_name", v.family_name, "display_name", v.display_name);
      },
      g);
}

template <class E>
void emit_optional_text(E& e, std::string_view key, const std::optional<std::string>& text) {
  e.key(key);
  if (text)
    e.string(*text);
  else
    e.null();
}

template <class E>
void emit_rule(E& e, const Rule& r) {
  // The order of the key calls is the order in the file text, so moving one changes the text form
  // but not the value form.
  e.begin_object();
  e.key("id");
  e.number(r.id);
  emit_optional_text(e, "name", r.name);
  e.key("enabled");
  e.boolean(r.enabled);
  e.key("is_deletable");
  e.boolean(r.is_deletable);
  e.key("action_type");
  emit_action(e, r.action_type);
  e.end_object();
}

template <class E>
void emit_group(E& e, const RuleGroup& g) {
  e.begin_object();
  e.key("id");
  e.number(g.id);
  emit_optional_text(e, "name", g.name);
  e.key("is_deletable");
  e.boolean(g.is_deletable);
  e.key("group_match_type");
  emit_group_match(e, g.group_match_type);
  e.key("rules");
  e.begin_array();
  for (const auto& r : g.rules) emit_rule(e, r);
  e.end_array();
  e.end_object();
}

template <class E>
void emit_config(E& e, const RulesConfig& c) {
  e.begin_object();
  e.key("version");
  e.number(c.version);
  e.key("rule_groups");
  e.begin_array();
  for (const auto& g : c.rule_groups) emit_group(e, g);
  e.end_array();
  e.end_object();
}

}  // namespace

std::string rules_document_text(const RulesConfig& config) {
  // A config of version 4 without groups gives an opening brace, then "version": 4, and
  // "rule_groups": [] on two lines indented by two spaces, then the closing brace.
  TextEmitter e(true);
  emit_config(e, config);
  return e.take();
}

json::Json rules_config_to_value(const RulesConfig& config) {
  ValueEmitter e;
  emit_config(e, config);
  return e.take();
}

json::Json adapter_identity_to_value(const AdapterIdentity& identity) {
  ValueEmitter e;
  emit_identity(e, identity);
  return e.take();
}

std::string group_match_type_compact_text(const GroupMatchType& match_type) {
  // Starts the shared walk at the group match, so the tags are the same as in the file.
  TextEmitter e(false);
  emit_group_match(e, match_type);
  return e.take();
}

std::string display_ipv4_range(const Ipv4Range& range) {
  return fmt::format("{}-{}", to_string(range.start), to_string(range.end));
}

std::string display_ipv6_range(const Ipv6Range& range) {
  return fmt::format("{}-{}", to_string(range.start), to_string(range.end));
}

const std::vector<RuleMatchType>& matches_of(const ActionType& action) {
  // The explicit return type keeps this a reference; a deduced one would return a copy and leave
  // the caller with a dangling reference. The result is valid only as long as the action itself.
  return std::visit([](const auto& a) -> const std::vector<RuleMatchType>& { return a.matches; },
                    action);
}

bool cut_to_name_length(std::string& name) {
  // The bound is in scalar values, not bytes: a name of 256 two-byte letters takes 512 bytes and
  // passes unchanged.
  if (text::scalar_count(name) <= kMaxNameLength) return false;
  // The byte where the scalar value past the bound starts.
  std::size_t end = 0;
  // Bytes of the form 10xxxxxx continue a scalar value and are skipped, while n counts the others.
  // With 257 two-byte letters the loop stops at the lead byte that finds n at 256; end is then
  // 512, and the resize keeps the first 256 letters whole.
  for (std::size_t n = 0; end < name.size(); ++end)
    if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80 && n++ == kMaxNameLength) break;
  name.resize(end);
  return true;
}

std::size_t cut_long_names(RulesConfig& config) {
  std::size_t cut = 0;
  const auto bound = [&](std::optional<std::string>& name) {
    // An absent name stays absent and is not counted.
    if (name && cut_to_name_length(*name)) ++cut;
  };
  for (auto& g : config.rule_groups) {
    bound(g.name);
    for (auto& r : g.rules) bound(r.name);
  }
  return cut;
}

bool has_all_other_traffic_match(const Rule& rule) {
  // Covers both kinds of action through matches_of; an empty list gives false.
  // adopt_automatic_rule relies on this to choose where a stored rule goes.
  for (const auto& m : matches_of(rule.action_type))
    if (std::holds_alternative<AllOtherTraffic>(m)) return true;
  return false;
}

std::string diagnostic_text(const Ipv4Range& range) {
  // Doubled braces are how fmt prints a literal brace.
  return fmt::format("Ipv4Range {{ start: {}, end: {} }}", to_string(range.start),
                     to_string(range.end));
}

std::string diagnostic_text(const Ipv6Range& range) {
  return fmt::format("Ipv6Range {{ start: {}, end: {} }}", to_string(range.start),
                     to_string(range.end));
}

std::string diagnostic_text(const RuleMatchType& match) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Ranges go through the overloads above, which adds the inner Ipv4Range or Ipv6Range
        // record to the text. As in emit_match, the last branch takes whatever is not named before
        // it.
        if constexpr (std::is_same_v<T, RemoteIpv4Address>)
          return fmt::format("RemoteIpv4Address({})", to_string(v.addr));
        else if constexpr (std::is_same_v<T, RemoteIpv4Subnet>)
          return fmt::format("RemoteIpv4Subnet({})", to_string(v.net));
        else if constexpr (std::is_same_v<T, RemoteIpv4Range>)
          return fmt::format("RemoteIpv4Range({})", diagnostic_text(v.range));
        else if constexpr (std::is_same_v<T, RemoteIpv6Address>)
          return fmt::format("RemoteIpv6Address({})", to_string(v.addr));
        else if constexpr (std::is_same_v<T, RemoteIpv6Subnet>)
          return fmt::format("RemoteIpv6Subnet({})", to_string(v.net));
        else if constexpr (std::is_same_v<T, RemoteIpv6Range>)
          return fmt::format("RemoteIpv6Range({})", diagnostic_text(v.range));
        else
          return "AllOtherTraffic";
      },
      match);
}

}  // namespace pivane::rules
