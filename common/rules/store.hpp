// rules.json: loading with its fallbacks, the plain reader, the saver and id allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::rules {

// Where the rules live, and what the schema-3 upgrade consults.
struct RulesFiles {
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
  network::CaptureNetwork capture_network;  // empty: no network is consulted
  // Asked while a file is read: once it answers true the read ends with an error.
  std::function<bool()> stopping = {};
};

struct ReadRules {
  RulesConfig config;
  bool carried_forward = false;  // the file was schema 3, carried forward in memory
};

// Never fails: a missing file, or one that cannot be used, gives the fresh configuration,
// written to disk. A file that cannot be used is first kept beside it as
// "rules.json.bad-<local time>"; a file that cannot be read at all is never overwritten.
RulesConfig load_or_bootstrap_rules(const RulesFiles& where);
[[nodiscard]] Result<ReadRules> read_rules_file(const RulesFiles& where);
[[nodiscard]] Result<RulesConfig> read_rules_config(const RulesFiles& where);
// A document the reader would refuse (past kMaxRulesFileBytes) is not written: os error 223
// with kRulesTooLarge, the file left as it was.
[[nodiscard]] Result<> save_rules_config(const RulesFiles& where, const RulesConfig& config);
inline constexpr std::string_view kRulesTooLarge =
    "The rules are too many to save: rules.json would be larger than 64 MiB. Remove some groups "
    "or rules first.";
RulesConfig bootstrap_rules_config();

// One more than the largest stored id below 1000; when that would reach 1000, the smallest
// id from 1 up that no rule holds; an error when every id below 1000 is taken.
[[nodiscard]] Result<std::uint32_t> next_rule_id(const RulesConfig& config);
// One more than the largest group id; at the top of the range the smallest free id.
[[nodiscard]] Result<std::uint32_t> next_group_id(const RulesConfig& config);
// Gives every rule whose id is 0 the next free id, in group and rule order.
[[nodiscard]] Result<> assign_missing_rule_ids(RulesConfig& config);

}  // namespace pivane::rules
