#include "service/wfp/engine.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "common/log.hpp"
#include "common/steering_keys.hpp"
#include "service/wfp/always_on_filters.hpp"
#include "service/wfp/filters.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/provider_context.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;

constexpr std::string_view kEngineLog = "pivane_service::wfp::engine";
// Filters added or deleted between two looks for a stop.
constexpr std::size_t kStopBatch = 64;

bool is_flow_established(const FilterSpec& spec) {
  return spec.layer == fwp::kLayerAleFlowEstablishedV4 ||
         spec.layer == fwp::kLayerAleFlowEstablishedV6;
}

}  // namespace

WfpEngine::~WfpEngine() {
  if (is_open()) close_wfp_engine(*this);
}

std::uint32_t WfpEngine::close_session() {
  if (!session_) return 0;
  std::uint32_t code = session_->close();
  session_.reset();
  return code;
}

Result<Transaction> Transaction::begin(fwp::FilteringSession& session) {
  if (std::uint32_t code = session.begin_transaction(); code != 0)
    return fail(fmt::format("FwpmTransactionBegin0 failed: {}", code_text(code)));
  return Transaction(session);
}

Transaction::~Transaction() {
  if (session_) (void)abort();
}

Result<> Transaction::commit() {
  // The platform leaves a transaction whose commit failed open; it is aborted at once so the
  // session is not left inside it. The abort's own result adds nothing to the commit's error.
  if (std::uint32_t code = session_->commit_transaction(); code != 0) {
    (void)abort();
    return fail(fmt::format("FwpmTransactionCommit0 failed: {}", code_text(code)));
  }
  session_ = nullptr;
  return {};
}

std::uint32_t Transaction::abort() {
  auto* session = std::exchange(session_, nullptr);
  return session ? session->abort_transaction() : 0;
}

Result<std::unique_ptr<WfpEngine>> open_wfp_engine(fwp::FilteringPlatform& platform) {
  auto key = random_guid();
  if (!key) return fail(std::move(key.error()));
  fwp::Session session{
      .key = *key,
      .name = u"Pivane Service Session",
      .description = u"Pivane WFP management session",
      .flags = fwp::kSessionFlagDynamic,
      .txn_wait_timeout_ms = 0,
      .process_id = 0,
      .kernel_mode = false,
  };
  auto opened = platform.open_engine(session, fwp::kRpcAuthnDefault);
  if (!opened) return fail(fmt::format("Failed to open WFP engine: {}", code_text(opened.error())));
  return std::make_unique<WfpEngine>(std::move(*opened));
}

void close_wfp_engine(WfpEngine& engine) {
  if (!engine.is_open()) return;
  remove_rule_filters(engine);
  disable_inspection(engine);
  if (engine.sublayers_added) {
    remove_steering_sublayers(engine.session());
    engine.sublayers_added = false;
  }
  if (engine.provider_added) {
    if (std::uint32_t code = engine.session().delete_provider(steering::kProviderKey); code != 0)
      log::warn(kEngineLog, "FwpmProviderDeleteByKey0 failed: {}", code_text(code));
    engine.provider_added = false;
  }
  if (std::uint32_t code = engine.close_session(); code != 0)
    log::warn(kEngineLog, "Failed to close WFP engine: {}", code_text(code));
  log::info(kEngineLog, "Traffic steering stopped");
}

Result<FilterSetChange> install_filter_set(WfpEngine& engine,
                                           const std::vector<FilterSpec>& wanted) {
  std::vector<CompiledFilter> hashed;
  hashed.reserve(wanted.size());
  for (const auto& spec : wanted) hashed.push_back({&spec, hash_filter_spec(spec)});
  return install_filter_set(engine, std::span<const CompiledFilter>(hashed));
}

Result<FilterSetChange> install_filter_set(WfpEngine& engine,
                                           std::span<const CompiledFilter> wanted,
                                           const Stopping& stopping) {
  engine.last_change = {};
  // 1. The desired set by hash; of equal hashes the first spec stays. The hashes are SipHash
  // values already, so they index the table as they are.
  struct AsIs {
    std::size_t operator()(std::uint64_t h) const { return static_cast<std::size_t>(h); }
  };
  std::unordered_map<std::uint64_t, const FilterSpec*, AsIs> desired;
  desired.reserve(wanted.size());
  std::vector<std::uint64_t> desired_order;
  desired_order.reserve(wanted.size());
  for (const auto& w : wanted)
    if (desired.emplace(w.hash, w.spec).second) desired_order.push_back(w.hash);

  // 2. What changes. A new flow-established filter makes the driver look at existing flows
  // again only for filters added afresh, so every unchanged filter is re-added with it.
  std::vector<std::uint64_t> added, removed, kept, refreshed;
  bool flow_added = false;
  for (std::uint64_t h : desired_order) {
    if (engine.installed.contains(h)) {
      kept.push_back(h);
    } else {
      added.push_back(h);
      flow_added = flow_added || is_flow_established(*desired.at(h));
    }
  }
  for (const auto& [h, entry] : engine.installed)
    if (!desired.contains(h)) removed.push_back(h);
  if (flow_added) refreshed = std::move(kept);
  FilterSetChange change{added.size(), removed.size(), engine.installed.size() - removed.size(),
                         refreshed.size()};
  if (!change.changed()) {
    log::info(kEngineLog, "Already up to date - {} filters in place, nothing to change",
              change.unchanged);
    engine.last_change = change;
    return change;
  }

  auto transaction = Transaction::begin(engine.session());
  if (!transaction) return fail(std::move(transaction.error()));
  auto aborted = [&] {
    if (std::uint32_t code = transaction->abort(); code != 0)
      log::warn(kEngineLog, "FwpmTransactionAbort0 failed during apply rollback: {}",
                code_text(code));
  };
  auto rolled_back = [&](Error e) -> Result<FilterSetChange> {
    aborted();
    return fail(
        fmt::format("Failed to apply filters (rolled back, previous set intact): {}", e.message()));
  };
  // A stop is looked for once a batch, so a large set is abandoned soon after it comes.
  std::size_t done = 0;
  auto stop_now = [&] { return ++done % kStopBatch == 0 && is_stopping(stopping); };

  // 3. Adds: the new filters, then the refreshed ones afresh.
  std::vector<std::pair<std::uint64_t, InstalledFilter>> fresh;
  std::vector<std::uint64_t> to_add = added;
  to_add.insert(to_add.end(), refreshed.begin(), refreshed.end());
  for (std::uint64_t h : to_add) {
    if (stop_now()) {
      aborted();
      return fail(stopping_error());
    }
    const FilterSpec& spec = *desired.at(h);
    std::optional<Guid> context;
    if (spec.context_payload) {
      auto key = add_provider_context(engine.session(),
                                      fmt::format("Pivane filter context ({})", spec.name),
                                      "Per-filter divert/system-routed/block context",
                                      steering::kProviderKey, *spec.context_payload);
      if (!key)
        return rolled_back(Error(fmt::format("Failed to add provider context for '{}': {}",
                                             spec.name, key.error().message())));
      context = *key;
    }
    auto id = add_filter(engine.session(), spec, context);
    if (!id) return rolled_back(std::move(id.error()));
    fresh.push_back({h, InstalledFilter{*id, context}});
  }

  // 4. Deletes: the unwanted filters, then the old instances of the refreshed ones.
  std::vector<std::uint64_t> to_delete = removed;
  to_delete.insert(to_delete.end(), refreshed.begin(), refreshed.end());
  for (std::uint64_t h : to_delete) {
    if (stop_now()) {
      aborted();
      return fail(stopping_error());
    }
    const InstalledFilter& entry = engine.installed.at(h);
    if (std::uint32_t code = engine.session().delete_filter(entry.filter_id); code != 0)
      return rolled_back(Error(
          fmt::format("Failed to delete filter ID {}: {}", entry.filter_id, code_text(code))));
    if (entry.context_key) delete_provider_context(engine.session(), *entry.context_key);
  }

  // 5. Only a committed transaction changes the bookkeeping.
  if (is_stopping(stopping)) {
    aborted();
    return fail(stopping_error());
  }
  if (auto ok = transaction->commit(); !ok) return fail(std::move(ok.error()));
  for (std::uint64_t h : to_delete) engine.installed.erase(h);
  for (auto& [h, entry] : fresh) engine.installed[h] = entry;
  log::info(kEngineLog, "Filters updated: {} added, {} removed, {} unchanged ({} in place)",
            change.added, change.removed, change.unchanged, engine.installed.size());
  if (change.refreshed > 0)
    log::info(kEngineLog, "Existing UDP flows re-checked against the new rules ({} refreshed)",
              change.refreshed);
  engine.last_change = change;
  return change;
}

Result<bool> apply_filter_set(WfpEngine& engine, const rules::RulesConfig& config,
                              const Ipv4SourceMap& sources,
                              const network::NetworkSnapshot& snapshot, IdentityPorts ports,
                              const TeardownMoved& teardown, const Stopping& stopping) {
  std::span<const CompiledFilter> wanted;
  if (config.rule_groups.empty()) {
    log::info(kEngineLog, "No rules configured - no traffic will be steered");
  } else {
    auto compiled = engine.compiler.compile(config.rule_groups, sources, snapshot, ports, stopping);
    if (!compiled) return fail(std::move(compiled.error()));
    wanted = *compiled;
  }
  auto change = install_filter_set(engine, wanted, stopping);
  if (!change) return fail(std::move(change.error()));
  // An unchanged set moves no connection, and what is applied stays what it was.
  if (!change->changed()) return false;
  const rules::RulesConfig* previous = engine.applied_config ? &*engine.applied_config : nullptr;
  if (teardown) {
    if (auto moved = teardown(config, previous, sources, snapshot); !moved)
      log::warn(kEngineLog, "Could not move existing TCP connections (new rules still apply): {}",
                moved.error().chain());
  }
  engine.applied_config = config;
  return true;
}

void remove_rule_filters(WfpEngine& engine) {
  // Nothing is steered after a withdrawal, and the next apply's teardown must judge the
  // connections opened meanwhile against that, not against the rules withdrawn.
  if (engine.applied_config) engine.applied_config->rule_groups.clear();
  if (engine.installed.empty()) return;
  auto entries = std::exchange(engine.installed, {});
  for (const auto& [h, entry] : entries) {
    if (std::uint32_t code = engine.session().delete_filter(entry.filter_id); code != 0)
      log::warn(kEngineLog, "Failed to delete filter ID {}: {}", entry.filter_id, code_text(code));
    if (entry.context_key) delete_provider_context(engine.session(), *entry.context_key);
  }
  log::info(kEngineLog, "Rules withdrawn - {} filters removed, traffic no longer steered",
            entries.size());
}

}  // namespace pivane::service::wfp
