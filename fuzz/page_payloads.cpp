// Every decoder of a page message's payload: the first byte picks the record, the rest is the
// payload as the envelope reads it. Each record's wire fields are stated here again from
// their documented rules (required, defaulted, optional; value types and names), so a
// decoder is held to them both ways; what decodes is written back (with the host's own
// writer where the host writes that record) and decodes the same, and a refusal is
// answered with its text.
#include <nlohmann/json.hpp>
#include <limits>
#include <string>
#include <tuple>
#include <variant>

#include "app/command/page_envelopes.hpp"
#include "app/command/page_payloads.hpp"
#include "app/core/view_records.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace pivane;
using namespace pivane::command;
using Json = nlohmann::json;

// ---- Values.

template <class E>
std::vector<std::string_view> names_of();
// A name's place in the list is the enumerator's value: Wire casts the index found to the enum and
// indexes the list by the value when writing. With "service" third, reading it gives the
// enumerator of value 2, so each list below must keep its enum's order, starting from 0.
template <>
std::vector<std::string_view> names_of<core::MatchTypeWire>() {
  // These words are spelled out here, so a renamed one in the decoder shows up as a mismatch. The
  // lists below take theirs from shared functions and tables, where a rename moves both sides
  // together.
  return {"appPath", "folderPath", "service", "packagedApp"};
}
template <>
std::vector<std::string_view> names_of<core::ThemeWire>() {
  using core::ThemeWire;
  return {core::theme_name(ThemeWire::Light), core::theme_name(ThemeWire::Dark),
          core::theme_name(ThemeWire::System)};
}
template <>
std::vector<std::string_view> names_of<core::Channel>() {
  return {core::channel_name(core::Channel::Beta), core::channel_name(core::Channel::Stable)};
}
template <>
std::vector<std::string_view> names_of<ServiceAction>() {
  return {kServiceActionNames.begin(), kServiceActionNames.end()};
}
template <>
std::vector<std::string_view> names_of<HelpLink>() {
  return {kHelpLinkNames.begin(), kHelpLinkNames.end()};
}
template <>
std::vector<std::string_view> names_of<FeedbackTopic>() {
  return {kFeedbackTopicNames.begin(), kFeedbackTopicNames.end()};
}
template <>
std::vector<std::string_view> names_of<PartKind>() {
  return {kPartKindNames.begin(), kPartKindNames.end()};
}
// Kept apart from names_of because a view is read with the looser rule that also takes an empty
// object. The order must still follow ShellView, since the index is cast to it.
std::vector<std::string_view> view_names() {
  using core::ShellView;
  return {core::shell_view_name(ShellView::Activity), core::shell_view_name(ShellView::Settings),
          core::shell_view_name(ShellView::Help), core::shell_view_name(ShellView::Feedback)};
}

// The index of a unit variant's name, as a string or a one-key object holding null (or an
// empty object where allowed).
std::optional<std::size_t> unit_variant(const Json& v, const std::vector<std::string_view>& names,
                                        bool empty_map_is_unit = false) {
  // Points into `v`, at either the string or the object's only key, so no text is copied.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1) {
    // With the match types, {"service":null} gives 2 just as "service" does, while {"service":{}}
    // passes only when `empty_map_is_unit` is set and {"service":1} is refused in both cases.
    const Json& content = v.begin().value();
    if (!content.is_null() && !(empty_map_is_unit && content.is_object() && content.empty()))
      return std::nullopt;
    name = &v.begin().key();
  } else {
    return std::nullopt;
  }
  // The match is exact, so a different case or a stray space finds nothing.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return std::nullopt;
}

// The value a field holds when `v` is acceptable for it; none when it must be refused.
template <class T>
struct Wire;

template <>
struct Wire<std::uint32_t> {
  // The kind is tested before the value is fetched, as fetching a number from a string or an
  // object throws. 4294967295 is accepted; 4294967296, -1 and 1.5 are refused.
  static std::optional<std::uint32_t> read(const Json& v) {
    // The envelope reads every whole number from 0 up as unsigned.
    if (!v.is_number_unsigned() ||
        v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // An unsigned C++ integer becomes an unsigned JSON number, the kind `read` insists on.
  static Json write(std::uint32_t n) { return n; }
};
template <>
struct Wire<bool> {
  // Only true and false count; 0, 1 and "true" are refused.
  static std::optional<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
  static Json write(bool b) { return b; }
};
template <>
struct Wire<std::string> {
  static std::optional<std::string> read(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
  static Json write(const std::string& s) { return s; }
};
// Covers every page enum that has a names_of list. The empty-object form stays refused here
// because `unit_variant` is called without its last argument.
template <PageEnum E>
struct Wire<E> {
  static std::optional<E> read(const Json& v) {
    auto index = unit_variant(v, names_of<E>());
    if (!index) return std::nullopt;
    return static_cast<E>(*index);
  }
  // The value indexes the list unchecked, so `e` must be one of the listed enumerators, which
  // holds for what `read` returns.
  static Json write(E e) { return std::string(names_of<E>()[static_cast<std::size_t>(e)]); }
};
template <class T>
struct Wire<std::optional<T>> {
  // Two layers of optional keep two answers apart: the outer one empty means the value is refused,
  // the inner one empty means null was given. For an optional number, null is accepted as no
  // number, and "5" is refused.
  static std::optional<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Wire<T>::read(v);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
  static Json write(const std::optional<T>& o) { return o ? Wire<T>::write(*o) : Json(); }
};
template <class T>
struct Wire<std::vector<T>> {
  // One unacceptable element refuses the whole list; nothing is skipped. An empty array is a valid
  // empty list.
  static std::optional<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    for (const Json& element : v) {
      auto item = Wire<T>::read(element);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Json write(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list come out as [] and not as null, which
    // `read` would refuse.
    Json out = Json::array();
    for (const T& item : items) out.push_back(Wire<T>::write(item));
    return out;
  }
};
template <>
struct Wire<core::ActivityColumns> {
  // Column names are not checked, so any key is taken as long as its value is a boolean.
  static std::optional<core::ActivityColumns> read(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    core::ActivityColumns out;
    for (const auto& [column, visible] : v.items()) {
      if (!visible.is_boolean()) return std::nullopt;
      out[column] = visible.get<bool>();
    }
    return out;
  }
  static Json write(const core::ActivityColumns& columns) {
    // An explicit object, so that no columns are written as {} and not as null.
    Json out = Json::object();
    for (const auto& [column, visible] : columns) out[column] = visible;
    return out;
  }
};

// ---- Records.

enum class Presence { Required, Default, Optional };
using enum Presence;

// The member pointer is a template argument, so each field has its own type and the compiler can
// pick the matching Wire. The name and presence are ordinary data.
template <auto Member>
struct F {
  std::string_view name;
  Presence presence;
};

// Left undefined, so using a record that has no field list fails to compile.
template <class Record>
struct Spec;

// The alias R lets the fields be written as &R::member, and the variadic part carries the commas
// between them. The order of the fields is also their position in the array form, so reordering
// them changes what is expected of arrays.
#define PIVANE_SPEC(Record, ...)                                       \
  template <>                                                          \
  struct Spec<Record> {                                                \
    using R = Record;                                                  \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

// With all five fields required, the array form must have exactly five elements.
PIVANE_SPEC(SettingsPayload, F<&R::activity_retention_secs>{"activityRetentionSecs", Required},
            F<&R::activity_max_records>{"activityMaxRecords", Required},
            F<&R::close_to_tray>{"closeToTray", Required},
            F<&R::hide_system_rules>{"hideSystemRules", Required},
            F<&R::start_with_windows>{"startWithWindows", Required});
PIVANE_SPEC(EnablePayload, F<&R::start_with_windows>{"startWithWindows", Required});
PIVANE_SPEC(OfferAnswerPayload, F<&R::accept>{"accept", Required});
PIVANE_SPEC(GroupChoice, F<&R::match_type>{"matchType", Required}, F<&R::path>{"path", Default},
            F<&R::service_name>{"serviceName", Default},
            F<&R::packaged_app>{"packagedApp", Default}, F<&R::name>{"name", Default});
// The defaults for editRuleId and name help only the object form. In an array they stand before
// the required luid and enabled, so all six elements must be there and each must be acceptable for
// its field.
PIVANE_SPEC(SaveRulePayload, F<&R::group_id>{"groupId", Required},
            F<&R::edit_rule_id>{"editRuleId", Default}, F<&R::addresses>{"addresses", Required},
            F<&R::name>{"name", Default}, F<&R::luid>{"luid", Required},
            F<&R::enabled>{"enabled", Required});
// The defaulted fields come last, so an array of two, three or four elements can be accepted.
PIVANE_SPEC(EvaluateArgs, F<&R::addresses>{"addresses", Required},
            F<&R::group_id>{"groupId", Required}, F<&R::edit_rule_id>{"editRuleId", Default},
            F<&R::edit_target>{"editTarget", Default});
PIVANE_SPEC(DerivePath, F<&R::path>{"path", Required}, F<&R::match_type>{"matchType", Default});
PIVANE_SPEC(GroupRule, F<&R::group_id>{"groupId", Required}, F<&R::rule_id>{"ruleId", Required});
PIVANE_SPEC(GroupOnly, F<&R::group_id>{"groupId", Required});
PIVANE_SPEC(RenameGroup, F<&R::group_id>{"groupId", Required}, F<&R::name>{"name", Required});
PIVANE_SPEC(RetargetRule, F<&R::group_id>{"groupId", Required}, F<&R::rule_id>{"ruleId", Required},
            F<&R::luid>{"luid", Required});
PIVANE_SPEC(ToggleSection, F<&R::group_id>{"groupId", Required},
            F<&R::section>{"section", Required});
PIVANE_SPEC(ThemePayload, F<&R::preference>{"preference", Required});
PIVANE_SPEC(ActivityColumns, F<&R::columns>{"columns", Required});
PIVANE_SPEC(ServiceControl, F<&R::action>{"action", Required});
PIVANE_SPEC(UpdateChannelPayload, F<&R::channel>{"channel", Required});
PIVANE_SPEC(HelpLinkPayload, F<&R::link>{"link", Required});
// Nothing is required, so both {} and [] give the record's initial values.
PIVANE_SPEC(ListRunningApps, F<&R::start_over>{"startOver", Default});
PIVANE_SPEC(RunningAppIcons, F<&R::keys>{"keys", Required});
PIVANE_SPEC(ListPackagedApps, F<&R::seeded>{"seeded", Default});
// An object may leave topic out, but an array must hold something acceptable in its place, as
// message comes second. Arrays therefore have two to five elements.
PIVANE_SPEC(FeedbackRequest, F<&R::topic>{"topic", Optional}, F<&R::message>{"message", Required},
            F<&R::email>{"email", Default}, F<&R::include_parts>{"includeParts", Default},
            F<&R::token>{"token", Default});

#undef PIVANE_SPEC

// Recovers a field's value type from its member pointer, so the lists need not repeat it.
template <class M>
struct MemberType;
template <class C, class T>
struct MemberType<T C::*> {
  using type = T;
};

// The record a payload must decode to, or none when it must be refused: an object by its
// members (unknown ones ignored), an array by position with no more elements than fields.
template <class Record>
std::optional<Record> expected_record(const Json& payload) {
  // Null is refused here too, even for a record whose fields all have defaults.
  if (!payload.is_object() && !payload.is_array()) return std::nullopt;
  // Value-initialised, so a field that is left out keeps the record's own initial value.
  Record record{};
  bool ok = true;
  std::size_t index = 0;
  // Runs once for each field and only lowers `ok`, so one failed field decides the result whatever
  // the others give.
  auto one = [&]<auto Member>(const F<Member>& field) {
    using T = typename MemberType<decltype(Member)>::type;
    const Json* value = nullptr;
    if (payload.is_object()) {
      if (auto it = payload.find(std::string(field.name)); it != payload.end()) value = &*it;
    } else if (index < payload.size()) {
      value = &payload[index];
    }
    // Advanced before the early return, so absent fields are counted as well and `index` ends as
    // the number of fields.
    ++index;
    if (!value) {
      // Absent from an object: only a required field fails. Past an array's end: only a
      // defaulted one is left out.
      if (field.presence == Required || (payload.is_array() && field.presence == Optional))
        ok = false;
      return;
    }
    // A value that is present must be acceptable whatever the field's presence: a defaulted field
    // with a wrong value fails and does not fall back to its default.
    auto read = Wire<T>::read(*value);
    if (!read)
      ok = false;
    else
      record.*Member = std::move(*read);
  };
  // The comma fold runs from left to right, which ties `index` to the order in the field list.
  std::apply([&](const auto&... fields) { (one(fields), ...); }, Spec<Record>::fields());
  // For GroupRule, [1,2,3] has three elements against an `index` of 2 and is refused, while an
  // object with a third key is accepted.
  if (payload.is_array() && payload.size() > index) ok = false;
  if (!ok) return std::nullopt;
  return record;
}

// Writes every field, those left at their defaults too, so this form reads back without relying on
// any default.
template <class Record>
Json object_form(const Record& record) {
  Json out = Json::object();
  auto one = [&]<auto Member>(const F<Member>& field) {
    using T = typename MemberType<decltype(Member)>::type;
    out[std::string(field.name)] = Wire<T>::write(record.*Member);
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, Spec<Record>::fields());
  return out;
}

// Positions come from the same field list that `expected_record` walks, and the names are not
// used.
template <class Record>
Json array_form(const Record& record) {
  Json out = Json::array();
  auto one = [&]<auto Member>(const F<Member>&) {
    using T = typename MemberType<decltype(Member)>::type;
    out.push_back(Wire<T>::write(record.*Member));
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, Spec<Record>::fields());
  return out;
}

// ---- The selection, an internally tagged enumeration.

template <>
std::optional<core::ShellSelection> expected_record<core::ShellSelection>(const Json& payload) {
  const Json* kind = nullptr;
  const Json* view = nullptr;
  const Json* id = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("kind"); it != payload.end()) kind = &*it;
    if (auto it = payload.find("view"); it != payload.end()) view = &*it;
    if (auto it = payload.find("id"); it != payload.end()) id = &*it;
  } else if (payload.is_array()) {
    // No minimum is needed here: an empty array leaves `kind` unset and a single element leaves
    // the second value unset, and both are refused below.
    if (payload.size() > 2) return std::nullopt;
    if (!payload.empty()) kind = &payload[0];
    // The second element serves both names, since its meaning depends on the kind: ["app",5] is
    // read as an id of 5, and ["view",5] fails as a view name.
    if (payload.size() == 2) view = id = &payload[1];
  } else {
    return std::nullopt;
  }
  // The kind must be a plain string; the one-key object form accepted for the view itself is not
  // accepted here.
  if (!kind || !kind->is_string()) return std::nullopt;
  if (*kind == "view") {
    if (!view) return std::nullopt;
    // The last argument also accepts the view's name as a key holding an empty object. An id given
    // next to a view is ignored.
    auto index = unit_variant(*view, view_names(), true);
    if (!index) return std::nullopt;
    return core::ViewSelection{static_cast<core::ShellView>(*index)};
  }
  if (*kind == "app") {
    if (!id) return std::nullopt;
    auto group = Wire<std::uint32_t>::read(*id);
    if (!group) return std::nullopt;
    return core::AppSelection{*group};
  }
  return std::nullopt;
}

// ---- The host's writers, where it writes the record itself.

Json parse_written(const std::string& text) {
  // Parsing without exceptions turns bad output into a discarded value, so the failure is reported
  // together with the text.
  Json value = Json::parse(text, nullptr, false);
  fuzz::require(!value.is_discarded(), "the host writes JSON", text);
  return value;
}

// Every form returned must decode to the same record. The host's own output is added for the two
// records it can write, which ties its writers to the decoders.
template <class Record>
std::vector<Json> written_forms(const Record& record) {
  std::vector<Json> forms{object_form(record), array_form(record)};
  if constexpr (std::same_as<Record, ThemePayload>) {
    std::string out;
    core::append_theme_view(out, core::ThemeView{.preference = record.preference});
    forms.push_back(parse_written(out));
  } else if constexpr (std::same_as<Record, ActivityColumns>) {
    const std::string push = build_push_text(kActivityColumnsChannel, record.columns);
    // The push carries the columns bare as its payload, while the record expects them under a
    // "columns" key, so they are wrapped before decoding.
    forms.push_back(Json{{"columns", parse_written(push)["payload"]}});
  }
  return forms;
}

// The selection has no field list, so the object form comes from the host's writer and the array
// form is built from that object.
template <>
std::vector<Json> written_forms<core::ShellSelection>(const core::ShellSelection& selection) {
  std::string out;
  core::append_shell_selection(out, selection);
  const Json object = parse_written(out);
  // `object` is const, where operator[] requires the key to exist, so only the member belonging to
  // the kind is looked up.
  Json array =
      Json::array({object["kind"], object["kind"] == "view" ? object["view"] : object["id"]});
  return {object, array};
}

// A refusal's text is one of the decoders' sentences, and the request is answered with it.
void check_refusal(const Error& error) {
  const std::string& message = error.message();
  static constexpr std::string_view kShapes[] = {
      "invalid type: ",  "invalid value: ",   "invalid length ",
      "missing field `", "unknown variant `", "duplicate field `"};
  bool known = false;
  for (std::string_view shape : kShapes) known = known || message.starts_with(shape);
  fuzz::require(known, "a payload refusal is one of the decoders' sentences", message);
  // The comparison below also holds `describe_payload_error` to passing the message on unchanged.
  const std::string text = build_error_reply_text(7, describe_payload_error(error));
  fuzz::require(text::is_valid_utf8(text), "a refusal's reply is valid UTF-8", text);
  const Json reply = parse_written(text);
  // Whole objects are compared, so an extra member in the reply fails as well.
  fuzz::require(reply == Json{{"id", 7}, {"ok", false}, {"error", message}},
                "a refusal is answered with its text", text);
}

template <class Record>
void check(Incoming& message) {
  // Copied before decoding, so the expectation rests on the payload as it was read, whatever
  // decoding does to the message.
  const std::optional<Json> payload =
      message.payload ? std::optional<Json>(*message.payload) : std::nullopt;
  const auto decoded = decode_incoming_payload<Record>(message);
  // The envelope can read while its payload does not, as with a repeated key. The decoder must
  // then pass that failure on with the same message.
  if (!payload) {
    fuzz::require(!decoded && decoded.error().message() == message.payload.error().message(),
                  "a payload that did not read is refused with its reason");
    check_refusal(decoded.error());
    return;
  }
  const auto expected = expected_record<Record>(*payload);
  // Decoder and expectation must agree on refusal in both directions: here a refusal needs an
  // empty expectation, and below a success needs a filled one.
  if (!decoded) {
    fuzz::require(!expected, "a payload its record's rules allow decodes",
                  payload->dump() + "\n" + decoded.error().message());
    check_refusal(decoded.error());
    return;
  }
  fuzz::require(expected.has_value(), "a decoder refuses what its record's rules refuse",
                payload->dump());
  fuzz::require(*decoded == *expected, "a payload decodes to the values written", payload->dump());
  // Forms are decoded directly, without an envelope, and compared with the first result, so a
  // field lost in writing or reading shows up here.
  for (const Json& form : written_forms(*decoded)) {
    auto again = decode_payload<Record>(form);
    fuzz::require(again && *again == *decoded, "a record written out decodes the same",
                  form.dump());
  }
}

// One function pointer per record, all of the same type, so a number found at run time can select
// code made for a type. Adding or moving a record changes which first byte reaches which check,
// and so what stored inputs exercise.
template <class... Records>
struct Decoders {
  static constexpr std::size_t count = sizeof...(Records);
  using Check = void (*)(Incoming&);
  static constexpr Check checks[] = {&check<Records>...};
};

using All = Decoders<SettingsPayload, EnablePayload, OfferAnswerPayload, GroupChoice,
                     SaveRulePayload, EvaluateArgs, DerivePath, GroupRule, GroupOnly, RenameGroup,
                     RetargetRule, ToggleSection, ThemePayload, ActivityColumns, ServiceControl,
                     UpdateChannelPayload, HelpLinkPayload, ListRunningApps, RunningAppIcons,
                     ListPackagedApps, FeedbackRequest, core::ShellSelection>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is needed to choose the record.
  if (size == 0) return 0;
  // With 22 records, a first byte of 25 leaves 3 and picks GroupChoice.
  const std::size_t which = data[0] % All::count;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  // The payload as the page's message carries it; none when the rest is empty.
  std::string text = R"([7,"x")";
  // The bytes are inserted as they are: {"groupId":3} makes [7,"x",{"groupId":3}], while 1,2 makes
  // four elements, too many for an envelope. An empty rest leaves two elements and so no payload.
  if (!rest.empty()) text.append(",").append(rest);
  text += ']';
  auto message = parse_incoming(text);
  // Text that makes no envelope never reaches a decoder, so there is nothing to check here.
  if (!message) return 0;
  All::checks[which](*message);
  return 0;
}
