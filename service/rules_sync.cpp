#include "service/rules_sync.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/data_paths.hpp"
#include "common/log.hpp"
#include "common/network/adapters.hpp"
#include "common/rules/store.hpp"
#include "service/left_out_groups.hpp"
#include "service/logging.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/teardown.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kRulesSyncLog = "pivane_service::rules_sync";
// The adapters named in the line of the groups that follow the system's routes.
constexpr std::size_t kRoutedNamesLogged = 5;

void publish_failure(ServiceState& state, const platform::Clock& clock, std::string message) {
  state.status_hub.publish_rules_status(RulesFailed{clock.now(), std::move(message)});
}

// The rules could not be installed: what was in force stays in force.
ApplyOutcome fail_apply(ServiceState& state, const platform::Clock& clock, const Error& error) {
  std::string message =
      fmt::format("Could not apply rules - the previous rules remain in force: {}", error.chain());
  log::error(kRulesSyncLog, "{}", message);
  publish_failure(state, clock, std::move(message));
  return ApplyOutcome::Failed;
}

wfp::TeardownMoved teardown_with(platform::Platform& platform, activity::Activity& activity) {
  return [&platform, &activity](const rules::RulesConfig& next, const rules::RulesConfig* previous,
                                const wfp::Ipv4SourceMap& sources,
                                const network::NetworkSnapshot& snapshot) -> Result<> {
    wfp::TeardownPorts ports{
        .ip = *platform.ip_helper,
        .libraries = *platform.libraries,
        .processes = *platform.processes,
        .files = *platform.files,
        .accounts = *platform.accounts,
        .record_reset = [&activity](std::uint32_t rule_id, const std::string& image_path,
                                    const tcp_table::IpAddress& remote, std::uint16_t port) {
          activity.record_connection_reset(rule_id, image_path, remote, port);
        }};
    auto counts =
        wfp::teardown_moved_connections(next, previous, sources, snapshot, std::move(ports));
    if (!counts) return fail(std::move(counts.error()));
    return {};
  };
}

// Steps 4 to 9 of an apply; the caller holds the write lock throughout. A stop is looked for
// between the steps and between groups: up to the install nothing has changed, and the
// install aborts its transaction.
ApplyOutcome apply_locked(ServiceState& state, platform::Platform& platform,
                          activity::Activity& activity, const NetworkPicture& picture,
                          const wfp::Ipv4SourceMap& sources, const wfp::Stopping& stopping) {
  const platform::Clock& clock = *platform.clock;
  const rules::RulesFiles where{*platform.files, *platform.environment, clock,
                                network::network_capture(*platform.ip_helper, *platform.registry),
                                stopping};

  // 4. The rules, resolved against this picture, without the groups this PC cannot enforce.
  std::optional<rules::RulesConfig> config;
  // Every resolved group, left out or not: the activity of a group that sits out one apply
  // is kept.
  std::optional<std::vector<rules::RuleGroup>> activity_groups;
  std::vector<LeftOutMember> left_out;
  auto read = rules::read_rules_config(where);
  if (!read && stopping()) return ApplyOutcome::Abandoned;
  if (!read) {
    // A file held by a passing lock or caught halfway through an edit says nothing about the
    // rules wanted: only a file that is gone withdraws them.
    if (!read.error().is_not_found())
      return fail_apply(state, clock, Error(read.error()).context("rules.json could not be read"));
    log::warn(kRulesSyncLog, "Could not read rules.json ({}) - withdrawing all rules",
              read.error().message());
  } else {
    if (stopping()) return ApplyOutcome::Abandoned;
    rules::ResolvedRules resolved = rules::resolve_rules(*read, picture.mirror, stopping);
    if (stopping()) return ApplyOutcome::Abandoned;
    log_system_routed_groups(resolved, picture.snapshot);
    const LeftOutPorts checks{*platform.files, *platform.services, *platform.environment};
    activity_groups = resolved.config.rule_groups;
    rules::RulesConfig wanted = std::move(resolved.config);
    std::vector<rules::RuleGroup> enforceable;
    for (auto& group : wanted.rule_groups) {
      if (stopping()) return ApplyOutcome::Abandoned;
      if (collect_left_out_group(left_out, group, checks)) enforceable.push_back(std::move(group));
    }
    wanted.rule_groups = std::move(enforceable);
    log_left_out_summary(left_out);
    config = std::move(wanted);
  }
  if (stopping()) return ApplyOutcome::Abandoned;

  // 5. The left-out record of this apply.
  state.left_out = std::move(left_out);
  state.status_hub.publish_left_out_groups(left_out_status_list(state.left_out));

  // 6. Nothing to install through.
  if (!state.engine) {
    log::error(kRulesSyncLog, "Cannot apply rules - traffic steering is not initialised");
    publish_failure(state, clock, "WFP session not available");
    return ApplyOutcome::Failed;
  }

  // 7. Install, or withdraw when there are no rules at all.
  bool changed = true;
  if (!config) {
    wfp::remove_rule_filters(*state.engine);
  } else {
    const wfp::IdentityPorts identity{*platform.filtering, *platform.files, *platform.services,
                                      *platform.accounts, *platform.environment};
    auto applied = wfp::apply_filter_set(*state.engine, *config, sources, picture.snapshot,
                                         identity, teardown_with(platform, activity), stopping);
    if (!applied && stopping()) return ApplyOutcome::Abandoned;
    if (!applied) return fail_apply(state, clock, applied.error());
    changed = *applied;
  }

  // 8, 9.
  state.status_hub.publish_rules_applied(changed, clock.now());
  // The activity follows the rules in force: none at all once they were withdrawn.
  activity.update_activity_rule_groups(activity_groups);
  return changed ? ApplyOutcome::Applied : ApplyOutcome::Unchanged;
}

// The name of the adapter an automatic rule follows, if the snapshot has it.
std::optional<std::string> followed_adapter_name(const rules::Rule& rule,
                                                 const network::NetworkSnapshot& snapshot) {
  const network::InterfaceInfo* found = nullptr;
  if (const auto* routed = std::get_if<rules::SystemRoutedAction>(&rule.action_type)) {
    found = network::find_adapter_by_luid(snapshot, routed->observed_luid);
  } else {
    const auto& divert = std::get<rules::DivertAction>(rule.action_type);
    const auto& target =
        divert.target_interface_ipv4 ? divert.target_interface_ipv4 : divert.target_interface_ipv6;
    if (target) found = network::find_adapter_for_identity(snapshot, target->adapter);
  }
  if (!found) return std::nullopt;
  return found->adapter.name;
}

}  // namespace

std::string_view apply_outcome_text(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::Applied:
      return "rules applied";
    case ApplyOutcome::Unchanged:
      return "no change needed";
    case ApplyOutcome::Deferred:
      return "deferred (driver not running)";
    case ApplyOutcome::Abandoned:
      return "abandoned - the service is stopping";
    case ApplyOutcome::Failed:
      break;
  }
  return "FAILED";
}

boost::asio::awaitable<void> sync_rules(std::shared_ptr<SharedServiceState> shared,
                                        std::string reason) {
  auto picture = co_await refresh_network_state(shared);
  if (!picture) {
    log::error(kRulesSyncLog, "Cannot apply rules - the network interfaces could not be read");
    auto reading = co_await shared->lock.read();
    publish_failure(shared->state, *shared->ports.platform.clock,
                    "could not capture network snapshot");
    co_return;
  }
  co_await run_rules_apply_block(shared, std::move(*picture), std::move(reason));
}

boost::asio::awaitable<void> run_rules_apply_block(std::shared_ptr<SharedServiceState> shared,
                                                   NetworkPicture picture, std::string reason) {
  co_await run_log_block<ApplyOutcome>(
      "rules apply", std::move(reason), apply_rules(shared, picture),
      [](ApplyOutcome o) { return std::string(apply_outcome_text(o)); });
}

boost::asio::awaitable<ApplyOutcome> apply_rules(std::shared_ptr<SharedServiceState> shared,
                                                 const NetworkPicture& picture) {
  // 1. Before the lock, so the apply holds it no longer than it must.
  const wfp::Ipv4SourceMap sources = wfp::build_ipv4_source_map(picture.snapshot);

  // 2. Held from before the rules are read until the resets are done, so applies never
  // overlap and nothing else touches the filtering session meanwhile.
  std::optional<runtime::AsyncRwLock::Guard> writing(co_await shared->lock.write());
  ServiceState& state = shared->state;

  // 3. Without the driver the callout filters could not be added.
  if (!state.driver_expected_running) {
    log::info(kRulesSyncLog, "Driver is not running - rules will be applied when it starts");
    state.status_hub.publish_rules_status(RulesPending{});
    state.left_out.clear();
    state.status_hub.publish_left_out_groups({});
    co_return ApplyOutcome::Deferred;
  }

  if (picture.sequence < state.applied_network_sequence) {
    log::debug(kRulesSyncLog,
               "Skipping network picture {}: the rules already follow the newer picture {}",
               picture.sequence, state.applied_network_sequence);
    co_return ApplyOutcome::Unchanged;
  }
  state.applied_network_sequence = picture.sequence;

  platform::Platform& platform = shared->ports.platform;
  struct Done {
    ApplyOutcome outcome;
    bool large;
  };
  const Done done = co_await shared->ports.blocking.run([&] {
    auto file = platform.files->stat(rules_path(*platform.environment));
    const bool large = file && file->size >= kLargeRulesFile;
    return Done{
        apply_locked(state, platform, shared->activity, picture, sources, shared->ports.stopping),
        large};
  });
  // The heap keeps what a large apply freed, and what the next one frees of the large rules
  // it replaces, unless it is handed back.
  const bool trim = std::exchange(state.large_rules_applied, done.large) || done.large;
  writing.reset();
  if (trim) {
    co_await shared->ports.blocking.run([&] { platform.processes->trim_own_heap(); });
    log::debug(kRulesSyncLog, "Handed the memory of a large rules apply back to the system");
  }
  co_return done.outcome;
}

void log_system_routed_groups(const rules::ResolvedRules& resolved,
                              const network::NetworkSnapshot& snapshot) {
  std::size_t count = 0;
  std::vector<std::string> names;
  for (const auto& group : resolved.config.rule_groups) {
    for (const auto& rule : group.rules) {
      if (!resolved.automatic_rule_ids.contains(rule.id)) continue;
      ++count;
      if (auto name = followed_adapter_name(rule, snapshot)) names.push_back(std::move(*name));
    }
  }
  if (count == 0) return;
  // The first few adapters only: a large rules file would make one line of megabytes, and
  // every network change would write it again.
  std::string more;
  if (names.size() > kRoutedNamesLogged) {
    more = fmt::format(" and {} more", names.size() - kRoutedNamesLogged);
    names.resize(kRoutedNamesLogged);
  }
  log::info(kRulesSyncLog,
            "Following the system routing table for {} destination group(s) via {}{}", count,
            fmt::join(names, ", "), more);
}

}  // namespace pivane::service
