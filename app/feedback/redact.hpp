// Redaction of the feedback diagnostics: the folder names of user profiles inside paths, the
// computer's name and the Windows user name are replaced by fixed placeholders before any
// part of the attachment is measured, shown or sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/environment.hpp"

namespace pivane::feedback {

inline constexpr std::string_view kProfilePlaceholder = "%USERPROFILE%";
inline constexpr std::string_view kPcNamePlaceholder = "<PC name>";
inline constexpr std::string_view kUserPlaceholder = "<user>";

// The names to look for, as the environment holds them (no trimming, no change of case).
struct RedactionNames {
  std::optional<std::string> user_name;
  std::optional<std::string> pc_name;
  bool operator==(const RedactionNames&) const = default;
};

// USERNAME and COMPUTERNAME; a value that is unset, not valid UTF-8 or of at most two
// characters gives none, so such a short name is never replaced anywhere.
RedactionNames load_redaction_names(const platform::Environment& env);

// The three passes in order: profile folders, then the computer name, then the user name
// (which also sees the computer pass's placeholders).
std::string redact_text(const RedactionNames& names, std::string_view text);

// Every string value, at any depth, through redact_text; keys, numbers, booleans and null
// stay as they are.
void redact_json_value(const RedactionNames& names, json::Json& value);

// Every whole-word occurrence of the name, compared in Unicode lower case, replaced by the
// placeholder. Where lower-casing would move any byte of the text or the name (the Kelvin
// sign, a capital I with a dot above) the comparison is exact instead, so that every
// position found is one of the text itself.
std::string replace_name_ignore_case(std::string_view text, std::string_view name,
                                     std::string_view placeholder);

}  // namespace pivane::feedback
