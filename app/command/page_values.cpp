/*
 * Decodes the pieces of a page message: enumeration names, unsigned 32-bit numbers, the shell
 * selection and the text key of a rules section. Every enumeration has a table of wire names whose
 * positions are the enumerators' values, so one shared lookup yields an index that the callers
 * cast. decode_shell_selection builds on that lookup for its tag and its view, and on decode_u32
 * for its group id. A failure travels up unchanged as the error text of a Result, whereas
 * parse_section_key just gives an empty optional. The name tables are the only data kept between
 * calls.
 */
#include "app/command/page_values.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>

#include "app/core/view_model/rules_view.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/rules/destinations.hpp"

namespace pivane::command {
namespace {

using Json = nlohmann::json;
using core::MatchTypeWire;
using rules::DestinationCategory;

// Wire names in declaration order, so a value is its index.
template <PageEnum E>
std::span<const std::string_view> wire_names();

template <>
std::span<const std::string_view> wire_names<MatchTypeWire>() {
  // Static storage is needed because the returned span still refers to the array after the call
  // ends.
  static constexpr std::array<std::string_view, 4> names{"appPath", "folderPath", "service",
                                                         "packagedApp"};
  return names;
}
template <>
std::span<const std::string_view> wire_names<core::ThemeWire>() {
  using core::ThemeWire;
  // Spelled through theme_name, so there is no second list of spellings here. The order has to
  // follow ThemeWire, since decode_enum casts the position straight to the enumerator.
  static const std::array<std::string_view, 3> names{core::theme_name(ThemeWire::Light),
                                                     core::theme_name(ThemeWire::Dark),
                                                     core::theme_name(ThemeWire::System)};
  return names;
}
template <>
std::span<const std::string_view> wire_names<core::Channel>() {
  using core::Channel;
  // Beta holds index 0 and stable index 1. Failure texts list the names in the same order:
  // "expected `beta` or `stable`".
  static const std::array<std::string_view, 2> names{core::channel_name(Channel::Beta),
                                                     core::channel_name(Channel::Stable)};
  return names;
}
template <>
std::span<const std::string_view> wire_names<ServiceAction>() {
  return kServiceActionNames;
}
template <>
std::span<const std::string_view> wire_names<HelpLink>() {
  return kHelpLinkNames;
}
template <>
std::span<const std::string_view> wire_names<FeedbackTopic>() {
  return kFeedbackTopicNames;
}
template <>
std::span<const std::string_view> wire_names<PartKind>() {
  return kPartKindNames;
}

// ShellView is not among the PageEnum types, so its names come from a plain function and it is
// decoded only as part of a selection.
std::span<const std::string_view> shell_view_names() {
  using core::ShellView;
  static const std::array<std::string_view, 4> names{
      core::shell_view_name(ShellView::Activity), core::shell_view_name(ShellView::Settings),
      core::shell_view_name(ShellView::Help), core::shell_view_name(ShellView::Feedback)};
  return names;
}

// decode_shell_selection branches on the position: 0 is the view variant, 1 the app variant.
constexpr std::array<std::string_view, 2> kSelectionKinds{"view", "app"};

Result<std::size_t> lookup_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // The text quotes the name as received and lists the whole table, so a new wire name shows up in
  // the message by itself.
  return fail(fmt::format("unknown variant `{}`, expected {}", name, json::expected_names(names)));
}

// A unit variant: its name as a string, or an object of exactly that one key holding null
// (or, where `empty_map_is_unit`, an empty object). The member count is judged before the key.
Result<std::size_t> decode_unit_variant(const Json& value, std::span<const std::string_view> names,
                                        bool empty_map_is_unit) {
  if (value.is_string()) return lookup_name(value.get_ref<const std::string&>(), names);
  if (!value.is_object())
    return fail(json::invalid_type(value, "string or map", json::FoundStyle::Page));
  // Refuses an empty object as well as one with two members, so begin() below has a member to
  // point to.
  if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
  const auto member = value.begin();
  auto index = lookup_name(member.key(), names);
  if (!index) return index;
  const Json& content = member.value();
  // {"docs": null} passes either way; {"activity": {}} passes only when the caller allows the
  // empty object.
  const bool unit =
      content.is_null() || (empty_map_is_unit && content.is_object() && content.empty());
  if (!unit) return fail(json::invalid_type(content, "unit", json::FoundStyle::Page));
  return index;
}

}  // namespace

Result<std::uint32_t> decode_u32(const Json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Must come before the next test: is_number_integer is true for unsigned values too, and reading
  // a very large one as int64 would change it. Parsed numbers without a minus sign land here;
  // 4294967295 passes and 4294967296 fails.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > kMax) return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    // A value built in code from a signed type is signed even when not negative.
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax)
      return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  // Floating point numbers end here, so 5.0 is refused for its type although its value is whole.
  return fail(json::invalid_type(value, "u32", json::FoundStyle::Page));
}

template <PageEnum E>
Result<E> decode_enum(const Json& value) {
  // With false, {"appPath": {}} is refused; only the view inside a selection takes an empty
  // object.
  auto index = decode_unit_variant(value, wire_names<E>(), false);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// The template's body is visible only in this file, so each PageEnum type needs its instantiation
// here. A type added to the concept also needs a wire_names specialization.
template Result<MatchTypeWire> decode_enum<MatchTypeWire>(const Json&);
template Result<core::ThemeWire> decode_enum<core::ThemeWire>(const Json&);
template Result<core::Channel> decode_enum<core::Channel>(const Json&);
template Result<ServiceAction> decode_enum<ServiceAction>(const Json&);
template Result<HelpLink> decode_enum<HelpLink>(const Json&);
template Result<FeedbackTopic> decode_enum<FeedbackTopic>(const Json&);
template Result<PartKind> decode_enum<PartKind>(const Json&);

Result<core::ShellSelection> decode_shell_selection(const Json& payload) {
  // 1. The tag and the variant's one field, from the members or by position.
  const Json* kind = nullptr;
  // A pointer left null means the member is absent. That is reported only once the tag shows the
  // variant needs it.
  const Json* view = nullptr;
  const Json* id = nullptr;
  if (payload.is_object()) {
    kind = json::find(payload, "kind");
    view = json::find(payload, "view");
    id = json::find(payload, "id");
  } else if (payload.is_array()) {
    if (!payload.empty()) kind = &payload[0];
    // The second element serves whichever variant the tag names, so both pointers take it: ["app",
    // 3] reads it as the id, ["view", "help"] as the view.
    if (payload.size() > 1) view = id = &payload[1];
  } else {
    return fail(json::invalid_type(payload, "internally tagged enum ShellSelection",
                                   json::FoundStyle::Page));
  }

  // 2. The tag decides which member counts.
  if (!kind) return fail("missing field `kind`");
  // The tag has to be a plain string; the one-key object form is accepted for the view but not
  // here.
  if (!kind->is_string())
    return fail(json::invalid_type(*kind, "variant identifier", json::FoundStyle::Page));
  auto variant = lookup_name(kind->get_ref<const std::string&>(), kSelectionKinds);
  if (!variant) return std::unexpected(std::move(variant.error()));

  // 3. The variant's field.
  core::ShellSelection selection;
  if (*variant == 0) {
    if (!view) return fail("missing field `view`");
    auto index = decode_unit_variant(*view, shell_view_names(), true);
    if (!index) return std::unexpected(std::move(index.error()));
    selection = core::ViewSelection{static_cast<core::ShellView>(*index)};
  } else {
    if (!id) return fail("missing field `id`");
    // Checks only that the id fits 32 bits, not that a group with that id exists.
    auto group = decode_u32(*id);
    if (!group) return std::unexpected(std::move(group.error()));
    selection = core::AppSelection{*group};
  }

  // 4. The array form holds nothing after the field.
  if (payload.is_array() && payload.size() > 2)
    return fail(fmt::format("invalid length {}, expected fewer elements in array", payload.size()));
  return selection;
}

std::optional<core::RulesSection> parse_section_key(std::string_view key) {
  if (key == "catchall") return core::RulesSection::catchall();
  constexpr std::string_view kPrefix = "category:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  // The rest of the key must equal a label exactly, so "category:Lan" finds nothing. A category
  // left out of this list could not be named by any key.
  for (auto category : {DestinationCategory::Internet, DestinationCategory::Cgnat,
                        DestinationCategory::LocalNetwork, DestinationCategory::System})
    if (key == core::category_label(category)) return core::RulesSection::of(category);
  return std::nullopt;
}

}  // namespace pivane::command
