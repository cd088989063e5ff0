// The one owner of the dynamic filtering session and of the bookkeeping of everything
// installed through it. Only the holder of the service state's write lock touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/guid.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "platform/filtering.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"
#include "service/wfp/rule_compiler/targets.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// What one install changed. A new flow-established filter has every unchanged filter added
// afresh beside it (`refreshed`), so the driver looks at existing flows again.
struct FilterSetChange {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t unchanged = 0;
  std::size_t refreshed = 0;
  bool changed() const { return added + removed > 0; }
};

struct InstalledFilter {
  std::uint64_t filter_id = 0;
  std::optional<Guid> context_key;
};

class WfpEngine {
 public:
  explicit WfpEngine(std::unique_ptr<platform::fwp::FilteringSession> session)
      : session_(std::move(session)) {}
  // Closes the session as close_wfp_engine does when it is still open.
  ~WfpEngine();
  WfpEngine(const WfpEngine&) = delete;
  WfpEngine& operator=(const WfpEngine&) = delete;

  bool is_open() const { return session_ != nullptr; }
  // Only while open.
  platform::fwp::FilteringSession& session() { return *session_; }
  // Ends the session handle; the close sequence itself is close_wfp_engine.
  std::uint32_t close_session();

  std::vector<std::uint64_t> always_on_filter_ids;
  // The rules in force since the last committed apply: none before the first, and a
  // configuration without groups after a withdrawal.
  std::optional<rules::RulesConfig> applied_config;
  std::map<std::uint64_t, InstalledFilter> installed;  // by filter-spec hash
  std::optional<Guid> explicit_bind_context;
  // Keeps each group's filters from one apply to the next.
  IncrementalCompiler compiler;
  // What the last install changed (nothing when it failed).
  FilterSetChange last_change;
  bool sublayers_added = false;
  bool provider_added = false;

 private:
  std::unique_ptr<platform::fwp::FilteringSession> session_;
};

// A transaction that aborts when it is dropped uncommitted.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(platform::fwp::FilteringSession& session);
  Transaction(Transaction&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] Result<> commit();
  // Answers the engine's result code.
  std::uint32_t abort();

 private:
  explicit Transaction(platform::fwp::FilteringSession& session) : session_(&session) {}
  platform::fwp::FilteringSession* session_;
};

[[nodiscard]] Result<std::unique_ptr<WfpEngine>> open_wfp_engine(
    platform::fwp::FilteringPlatform& platform);
// Withdraws everything and closes the session; never fails, and does nothing when closed.
void close_wfp_engine(WfpEngine& engine);

// Makes the installed filters equal to the wanted list in one transaction, touching only
// what differs; on any failure the transaction is aborted and `installed` stays as it was.
[[nodiscard]] Result<FilterSetChange> install_filter_set(WfpEngine& engine,
                                                         const std::vector<FilterSpec>& wanted);
// The same for filters whose hashes are known; a stop between batches aborts the transaction.
[[nodiscard]] Result<FilterSetChange> install_filter_set(WfpEngine& engine,
                                                         std::span<const CompiledFilter> wanted,
                                                         const Stopping& stopping = {});
// What a committed apply calls to reset the connections the new rules move: the new rules,
// the ones in force before (none on the first apply), and the network of the apply.
using TeardownMoved = std::function<Result<>(
    const rules::RulesConfig& new_rules, const rules::RulesConfig* previous_rules,
    const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot)>;

// Compiles the configuration and installs the result; true when a transaction was committed
// (the moved connections are reset and the configuration recorded as applied), false when
// the installed set already matched. A stop during the compile or the install abandons it
// with stopping_error(), the filters in force as they were.
[[nodiscard]] Result<bool> apply_filter_set(WfpEngine& engine, const rules::RulesConfig& config,
                                            const Ipv4SourceMap& sources,
                                            const network::NetworkSnapshot& snapshot,
                                            IdentityPorts ports, const TeardownMoved& teardown,
                                            const Stopping& stopping = {});

// Deletes every installed rule filter and its context outside a transaction, and records
// that no rules are in force; never fails.
void remove_rule_filters(WfpEngine& engine);

}  // namespace pivane::service::wfp
