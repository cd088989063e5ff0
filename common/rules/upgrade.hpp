// Carrying a schema-3 rules.json forward: divert targets named by interface LUID become
// adapter identities, from the live network or the names an old interfaces.json kept.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/rules/store.hpp"

namespace pivane::rules {

// An error for text that is not JSON or a carried document that does not read; none for a
// document that is not schema 3; otherwise the carried configuration.
[[nodiscard]] Result<std::optional<RulesConfig>> upgrade_rules_document(std::string_view text,
                                                                        const RulesFiles& where);
// The same, on a document already parsed.
[[nodiscard]] Result<std::optional<RulesConfig>> upgrade_rules_value(json::Json document,
                                                                     const RulesFiles& where);

}  // namespace pivane::rules
