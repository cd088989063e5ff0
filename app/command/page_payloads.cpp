/*
 * Decodes JSON payloads into the records of their message types. Apart from ShellSelection, which
 * goes to a decoder of its own, each record has a Schema that lists its fields once; field() binds
 * a row to a member, and the member's type selects the convert overload that checks and stores the
 * value. decode_payload hands an object to decode_members and an array to decode_elements, both
 * driven by that table, and the first failure ends the decoding.
 */
#include "app/command/page_payloads.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace pivane::command {
namespace {

using Json = nlohmann::json;

// Conversions of one field's value. Strings are moved out: the payload is consumed.

Result<> convert(Json& value, std::uint32_t& out) {
  auto n = decode_u32(value);
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

Result<> convert(Json& value, bool& out) {
  if (!value.is_boolean())
    return fail(json::invalid_type(value, "a boolean", json::FoundStyle::Page));
  out = value.get<bool>();
  return {};
}

Result<> convert(Json& value, std::string& out) {
  if (!value.is_string())
    return fail(json::invalid_type(value, "a string", json::FoundStyle::Page));
  // Takes the string's contents out of the payload, so a value can be converted only once.
  out = std::move(value.get_ref<std::string&>());
  return {};
}

// Each key once is what the page sends; of a repeated key the parse kept the last.
Result<> convert(Json& value, core::ActivityColumns& out) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map", json::FoundStyle::Page));
  // The table has a few dozen columns; more is no choice the page makes.
  if (value.size() > kMaxActivityColumns)
    return fail(
        fmt::format("too many columns ({}, at most {})", value.size(), kMaxActivityColumns));
  for (auto& [column, visible] : value.items()) {
    // Counted in bytes, not characters. A failure here can leave out partly filled, which does not
    // show, as the decoder then returns the error and drops the record.
    if (column.size() > kMaxActivityColumnKeyBytes)
      return fail(fmt::format("a column key of {} bytes (at most {})", column.size(),
                              kMaxActivityColumnKeyBytes));
    if (!visible.is_boolean())
      return fail(json::invalid_type(visible, "a boolean", json::FoundStyle::Page));
    out[column] = visible.get<bool>();
  }
  return {};
}

template <PageEnum E>
Result<> convert(Json& value, E& out) {
  auto decoded = decode_enum<E>(value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out = *decoded;
  return {};
}

// Null is none, whatever the field's presence.
template <class T>
Result<> convert(Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  // Lookup here finds the overloads declared above and this one. convert is in an unnamed
  // namespace, which argument-dependent lookup does not search, so a conversion meant to work
  // inside an optional has to be declared ahead of this template; an optional of a vector, whose
  // overload follows, would not compile.
  if (auto converted = convert(value, inner); !converted) return converted;
  out = std::move(inner);
  return {};
}

// In the order given, duplicates kept.
template <class T>
Result<> convert(Json& value, std::vector<T>& out) {
  // Null is a failure here, unlike in an optional. One bad element fails the whole list.
  if (!value.is_array())
    return fail(json::invalid_type(value, "a sequence", json::FoundStyle::Page));
  out.reserve(value.size());
  for (Json& element : value) {
    T item{};
    if (auto converted = convert(element, item); !converted) return converted;
    out.push_back(std::move(item));
  }
  return {};
}

// Required: absent is the missing-field failure, and so is a short array form.
// Default: absent (or past the end of an array) keeps the record's initial value.
// Optional: absent or null is none; an array form still has to hold it.
enum class Presence { Required, Default, Optional };
using enum Presence;

// One row of a record's table. read is a plain function pointer, so rows for members of different
// types share one type and fit in one std::array.
template <class Record>
struct Field {
  std::string_view name;
  Presence presence;
  Result<> (*read)(Json& value, Record& record);
};

// Finds the record from a pointer to member: for &GroupRule::rule_id, C is GroupRule. The general
// template has no body, so anything else fails to compile.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
};

template <auto Member>
constexpr auto field(std::string_view name, Presence presence) {
  using Record = typename MemberOf<decltype(Member)>::Record;
  // Member is a template argument, so the lambda captures nothing and can become the function
  // pointer that Field holds.
  return Field<Record>{name, presence,
                       [](Json& value, Record& r) { return convert(value, r.*Member); }};
}

// Each record's name and fields, in declaration order.
template <class Record>
struct Schema;

// In this and the schemas below, name goes into the failure texts. The order of the rows is the
// order of the array form and the order in which missing fields are reported, so moving a row
// changes what an array payload means.
template <>
struct Schema<SettingsPayload> {
  using R = SettingsPayload;
  static constexpr std::string_view name = "SettingsPayload";
  static constexpr std::array fields{
      field<&R::activity_retention_secs>("activityRetentionSecs", Required),
      field<&R::activity_max_records>("activityMaxRecords", Required),
      field<&R::close_to_tray>("closeToTray", Required),
      field<&R::hide_system_rules>("hideSystemRules", Required),
      field<&R::start_with_windows>("startWithWindows", Required)};
};

template <>
struct Schema<EnablePayload> {
  using R = EnablePayload;
  static constexpr std::string_view name = "EnablePayload";
  static constexpr std::array fields{field<&R::start_with_windows>("startWithWindows", Required)};
};

template <>
struct Schema<OfferAnswerPayload> {
  using R = OfferAnswerPayload;
  static constexpr std::string_view name = "OfferAnswerPayload";
  static constexpr std::array fields{field<&R::accept>("accept", Required)};
};

// Only matchType has to be sent. The other four keep the record's initial values when absent, but
// a null is still converted by the member's type, and fails unless that is an optional.
template <>
struct Schema<GroupChoice> {
  using R = GroupChoice;
  static constexpr std::string_view name = "GroupChoice";
  static constexpr std::array fields{
      field<&R::match_type>("matchType", Required), field<&R::path>("path", Default),
      field<&R::service_name>("serviceName", Default),
      field<&R::packaged_app>("packagedApp", Default), field<&R::name>("name", Default)};
};

// editRuleId and name may be absent from an object, but the array form can drop only trailing
// rows, and the last one is required: it has to hold all six.
template <>
struct Schema<SaveRulePayload> {
  using R = SaveRulePayload;
  static constexpr std::string_view name = "SaveRulePayload";
  static constexpr std::array fields{
      field<&R::group_id>("groupId", Required),    field<&R::edit_rule_id>("editRuleId", Default),
      field<&R::addresses>("addresses", Required), field<&R::name>("name", Default),
      field<&R::luid>("luid", Required),           field<&R::enabled>("enabled", Required)};
};

template <>
struct Schema<EvaluateArgs> {
  using R = EvaluateArgs;
  static constexpr std::string_view name = "EvaluateArgs";
  static constexpr std::array fields{field<&R::addresses>("addresses", Required),
                                     field<&R::group_id>("groupId", Required),
                                     field<&R::edit_rule_id>("editRuleId", Default),
                                     field<&R::edit_target>("editTarget", Default)};
};

template <>
struct Schema<DerivePath> {
  using R = DerivePath;
  static constexpr std::string_view name = "DerivePath";
  static constexpr std::array fields{field<&R::path>("path", Required),
                                     field<&R::match_type>("matchType", Default)};
};

template <>
struct Schema<GroupRule> {
  using R = GroupRule;
  static constexpr std::string_view name = "GroupRule";
  static constexpr std::array fields{field<&R::group_id>("groupId", Required),
                                     field<&R::rule_id>("ruleId", Required)};
};

template <>
struct Schema<GroupOnly> {
  using R = GroupOnly;
  static constexpr std::string_view name = "GroupOnly";
  static constexpr std::array fields{field<&R::group_id>("groupId", Required)};
};

template <>
struct Schema<RenameGroup> {
  using R = RenameGroup;
  static constexpr std::string_view name = "RenameGroup";
  static constexpr std::array fields{field<&R::group_id>("groupId", Required),
                                     field<&R::name>("name", Required)};
};

template <>
struct Schema<RetargetRule> {
  using R = RetargetRule;
  static constexpr std::string_view name = "RetargetRule";
  static constexpr std::array fields{field<&R::group_id>("groupId", Required),
                                     field<&R::rule_id>("ruleId", Required),
                                     field<&R::luid>("luid", Required)};
};

template <>
struct Schema<ToggleSection> {
  using R = ToggleSection;
  static constexpr std::string_view name = "ToggleSection";
  static constexpr std::array fields{field<&R::group_id>("groupId", Required),
                                     field<&R::section>("section", Required)};
};

template <>
struct Schema<ThemePayload> {
  using R = ThemePayload;
  static constexpr std::string_view name = "ThemePayload";
  static constexpr std::array fields{field<&R::preference>("preference", Required)};
};

template <>
struct Schema<ActivityColumns> {
  using R = ActivityColumns;
  static constexpr std::string_view name = "ActivityColumns";
  static constexpr std::array fields{field<&R::columns>("columns", Required)};
};

template <>
struct Schema<ServiceControl> {
  using R = ServiceControl;
  static constexpr std::string_view name = "ServiceControl";
  static constexpr std::array fields{field<&R::action>("action", Required)};
};

template <>
struct Schema<UpdateChannelPayload> {
  using R = UpdateChannelPayload;
  static constexpr std::string_view name = "UpdateChannelPayload";
  static constexpr std::array fields{field<&R::channel>("channel", Required)};
};

template <>
struct Schema<HelpLinkPayload> {
  using R = HelpLinkPayload;
  static constexpr std::string_view name = "HelpLinkPayload";
  static constexpr std::array fields{field<&R::link>("link", Required)};
};

// {} and [] both decode, as the one field has a default.
template <>
struct Schema<ListRunningApps> {
  using R = ListRunningApps;
  static constexpr std::string_view name = "ListRunningApps";
  static constexpr std::array fields{field<&R::start_over>("startOver", Default)};
};

template <>
struct Schema<RunningAppIcons> {
  using R = RunningAppIcons;
  static constexpr std::string_view name = "RunningAppIcons";
  static constexpr std::array fields{field<&R::keys>("keys", Required)};
};

template <>
struct Schema<ListPackagedApps> {
  using R = ListPackagedApps;
  static constexpr std::string_view name = "ListPackagedApps";
  static constexpr std::array fields{field<&R::seeded>("seeded", Default)};
};

// topic may be absent from an object, but an array has to hold it: [] fails with length 0, while
// null and a message are enough, as the last three rows have defaults.
template <>
struct Schema<FeedbackRequest> {
  using R = FeedbackRequest;
  static constexpr std::string_view name = "FeedbackRequest";
  static constexpr std::array fields{
      field<&R::topic>("topic", Optional), field<&R::message>("message", Required),
      field<&R::email>("email", Default), field<&R::include_parts>("includeParts", Default),
      field<&R::token>("token", Default)};
};

template <class Record>
Result<Record> decode_members(Json& object) {
  // The order of the keys as sent plays no part: if both values of a GroupRule are wrong, groupId
  // is reported, since it sorts ahead of ruleId. A wrong value is also reported ahead of a missing
  // field, which step 2 looks for.
  constexpr auto& fields = Schema<Record>::fields;
  Record record{};
  std::array<bool, fields.size()> seen{};
  // 1. The members in key order (the DOM keeps them sorted); the first failure ends it.
  for (auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no row runs through the loop and is ignored.
      if (fields[i].name != key) continue;
      seen[i] = true;
      // A key occurs once in the DOM, so each field is read at most once. The list and map
      // conversions count on that, as they add to what the member already holds.
      if (auto read = fields[i].read(value, record); !read)
        return std::unexpected(std::move(read.error()));
      break;
    }
  }
  // 2. The absent fields in declaration order: defaults stay, the first required one fails.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == Required)
      return fail(fmt::format("missing field `{}`", fields[i].name));
  // An absent Optional field passed step 2 like a Default one; the two differ only in
  // decode_elements.
  return record;
}

template <class Record>
Result<Record> decode_elements(Json& array) {
  constexpr auto& fields = Schema<Record>::fields;
  Record record{};
  const std::size_t length = array.size();
  // Trace a SaveRulePayload sent as three good elements: rows 0 to 2 are read; at i = 3 the search
  // passes name, which has a default, and stops at luid, so the text says invalid length 4, with 6
  // elements expected. The number is the failing row's index, not the array's length.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < length) {
      if (auto read = fields[i].read(array[i], record); !read)
        return std::unexpected(std::move(read.error()));
      continue;
    }
    // Short: the first remaining field without a default is the failure.
    for (std::size_t j = i; j < fields.size(); ++j)
      if (fields[j].presence != Default)
        return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", j,
                                Schema<Record>::name, fields.size(),
                                fields.size() == 1 ? "" : "s"));
    break;
  }
  // Comes after the rows, so a bad element is reported ahead of surplus ones. A GroupOnly sent as
  // two elements, the first of them good, fails with invalid length 2.
  if (length > fields.size())
    return fail(fmt::format("invalid length {}, expected fewer elements in array", length));
  return record;
}

}  // namespace

template <PagePayload Record>
Result<Record> decode_payload(Json payload) {
  // if constexpr drops the other branch for ShellSelection, which has no Schema and would not
  // compile there.
  if constexpr (std::same_as<Record, core::ShellSelection>) {
    return decode_shell_selection(payload);
  } else {
    // Anything but an object or array fails here, null included, so a message without a payload
    // does not decode even when its record has only defaulted fields.
    if (payload.is_object()) return decode_members<Record>(payload);
    if (payload.is_array()) return decode_elements<Record>(payload);
    return fail(json::invalid_type(payload, fmt::format("struct {}", Schema<Record>::name),
                                   json::FoundStyle::Page));
  }
}

// The template's body is in this .cpp, so a record decoded elsewhere has to be listed here or the
// program does not link. A new record thus needs its Schema and a line in this list.
template Result<SettingsPayload> decode_payload<SettingsPayload>(Json);
template Result<EnablePayload> decode_payload<EnablePayload>(Json);
template Result<OfferAnswerPayload> decode_payload<OfferAnswerPayload>(Json);
template Result<GroupChoice> decode_payload<GroupChoice>(Json);
template Result<SaveRulePayload> decode_payload<SaveRulePayload>(Json);
template Result<EvaluateArgs> decode_payload<EvaluateArgs>(Json);
template Result<DerivePath> decode_payload<DerivePath>(Json);
template Result<GroupRule> decode_payload<GroupRule>(Json);
template Result<GroupOnly> decode_payload<GroupOnly>(Json);
template Result<RenameGroup> decode_payload<RenameGroup>(Json);
template Result<RetargetRule> decode_payload<RetargetRule>(Json);
template Result<ToggleSection> decode_payload<ToggleSection>(Json);
template Result<ThemePayload> decode_payload<ThemePayload>(Json);
template Result<ActivityColumns> decode_payload<ActivityColumns>(Json);
template Result<ServiceControl> decode_payload<ServiceControl>(Json);
template Result<UpdateChannelPayload> decode_payload<UpdateChannelPayload>(Json);
template Result<HelpLinkPayload> decode_payload<HelpLinkPayload>(Json);
template Result<ListRunningApps> decode_payload<ListRunningApps>(Json);
template Result<RunningAppIcons> decode_payload<RunningAppIcons>(Json);
template Result<ListPackagedApps> decode_payload<ListPackagedApps>(Json);
template Result<FeedbackRequest> decode_payload<FeedbackRequest>(Json);
template Result<core::ShellSelection> decode_payload<core::ShellSelection>(Json);

}  // namespace pivane::command
