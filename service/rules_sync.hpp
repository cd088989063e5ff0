// The one road from rules.json to the filters in force: a fresh network picture, then, in a
// numbered "rules apply" log block under the state's write lock, read, resolve, leave out
// what cannot be enforced, install, and record the outcome in the status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/network/snapshot.hpp"
#include "common/rules/resolution.hpp"
#include "service/network_state.hpp"
#include "service/state.hpp"

namespace pivane::service {

// Abandoned: the service began stopping during the apply, which left the rules in force as
// they were.
enum class ApplyOutcome { Applied, Unchanged, Deferred, Failed, Abandoned };
// A rules file this large leaves enough freed memory behind its apply, and the next one, to be
// worth handing back to the system.
inline constexpr std::uint64_t kLargeRulesFile = 1 << 20;
// The text that ends the apply's log block: "rules applied", "no change needed", ...
std::string_view apply_outcome_text(ApplyOutcome outcome);

boost::asio::awaitable<void> sync_rules(std::shared_ptr<SharedServiceState> shared,
                                        std::string reason);
boost::asio::awaitable<void> run_rules_apply_block(std::shared_ptr<SharedServiceState> shared,
                                                   NetworkPicture picture, std::string reason);
boost::asio::awaitable<ApplyOutcome> apply_rules(std::shared_ptr<SharedServiceState> shared,
                                                 const NetworkPicture& picture);
void log_system_routed_groups(const rules::ResolvedRules& resolved,
                              const network::NetworkSnapshot& snapshot);

}  // namespace pivane::service
