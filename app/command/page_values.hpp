// The values inside page payloads: the enumerations (a wire name as a string, or a one-key
// object whose value is null), the selection tagged by its "kind" member, the section keys
// of a group card, unsigned 32-bit numbers, and how a failure describes the value it found.
// Every failure's message is the whole text the page's request is answered with.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/page_enums.hpp"
#include "app/core/app_state.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/settings.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace pivane::command {

template <class T, class... U>
concept OneOf = (std::same_as<T, U> || ...);

template <class E>
concept PageEnum = OneOf<E, core::MatchTypeWire, core::ThemeWire, core::Channel, ServiceAction,
                         HelpLink, FeedbackTopic, PartKind>;

// The failure texts name what they found as json::describe does in the page's style: null,
// boolean `true`, integer `-1`, floating point `600.0` (shortest form that reads back, plain
// decimal, never an exponent), string "a\"b" (quotes, backslashes and control characters
// escaped), sequence, map.

// A whole number from 0 to 4294967295; a fraction or an exponent (5.0 too) is no integer.
[[nodiscard]] Result<std::uint32_t> decode_u32(const nlohmann::json& value);

// "appPath" or {"appPath": null}; names compared byte for byte.
template <PageEnum E>
[[nodiscard]] Result<E> decode_enum(const nlohmann::json& value);

// {"kind": "view", "view": "activity"} or {"kind": "app", "id": 3}, or the same as an array
// (["app", 3]); members the variant does not name are ignored.
[[nodiscard]] Result<core::ShellSelection> decode_shell_selection(const nlohmann::json& payload);

// "catchall" or "category:" followed by a category's label ("category:Local network");
// anything else, however close, names no section.
std::optional<core::RulesSection> parse_section_key(std::string_view key);

}  // namespace pivane::command
