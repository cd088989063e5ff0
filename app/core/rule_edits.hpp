// Every change the page makes to the rule groups. Each edit changes the controller's one
// RulesConfig under the rules mutex and writes rules.json before it lets the mutex go, so
// edits never overlap each other or the status thread's following of renamed adapters; the
// service notices the new file and applies it. A refused edit changes nothing, in memory or
// on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/dialogs.hpp"

namespace pivane::core {

// Refuses a rule that is not deletable, unless it is a stored catch-all rule: removing that
// is how its group goes back to the system routing.
void delete_rule(AppController& app, std::uint32_t group_id, std::uint32_t rule_id);
// Refuses the group that is not deletable ("All Other Apps").
void delete_group(AppController& app, std::uint32_t group_id);
// The name trimmed; a blank name removes it.
void rename_group(AppController& app, std::uint32_t group_id, std::string_view name);
// Points a divert rule (an automatic one is adopted first) at the adapter with that LUID; an
// adapter the known network does not list changes nothing and writes nothing.
void retarget_rule(AppController& app, std::uint32_t group_id, std::uint32_t rule_id,
                   std::uint64_t luid);

// The new group's id, or the sentence that stops it (the checks' own, or a failed save,
// after which the group is not kept).
std::expected<std::uint32_t, std::string> add_group(AppController& app, MatchTypeWire kind,
                                                    std::string_view path,
                                                    std::string_view service_name,
                                                    std::string_view package_family,
                                                    std::string_view name);

struct RuleSave {
  std::uint32_t group_id = 0;
  std::optional<std::uint32_t> edit_rule_id;  // none: a new rule
  std::string_view addresses;
  std::string_view name;
  std::uint64_t luid = 0;
  bool enabled = true;
};
// Nothing, or the sentence that stops the save.
std::expected<void, std::string> save_rule(AppController& app, const RuleSave& save);

// Flips the feed of one rule open or closed and stores the rules page's view state.
void toggle_rule_feed(AppController& app, std::uint32_t group_id, std::uint32_t rule_id);
// Drops the view state of groups that are gone and stores the rest in app-state.json.
void persist_rules_view(AppController& app);

}  // namespace pivane::core
