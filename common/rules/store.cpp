#include "common/rules/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>

#include "common/data_paths.hpp"
#include "common/json_file.hpp"
#include "common/kept_copy.hpp"
#include "common/log.hpp"
#include "common/rules/upgrade.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::rules {
namespace {

constexpr std::string_view kStoreLog = "pivane_common::rules::model";

RulesConfig save_fresh(const RulesFiles& where) {
  RulesConfig fresh = bootstrap_rules_config();
  if (auto saved = save_rules_config(where, fresh); !saved)
    log::warn(kStoreLog, "Failed to write rules.json: {}", saved.error().message());
  return fresh;
}

// Replaces a file that cannot be used, after keeping a copy; without a copy nothing is
// written, so the user's file stays for them to mend.
RulesConfig replace_unusable(const RulesFiles& where, const std::string& path, log::Level level,
                             std::string_view reason) {
  auto kept = keep_copy(where.files, where.clock, path);
  if (!kept) {
    log::write(log::Level::Warn, kStoreLog,
               "{} The old file could not be kept ({}), so it is left unchanged.", reason,
               kept.error().message());
    return bootstrap_rules_config();
  }
  log::write(level, kStoreLog, "{} The old file is kept as {}.", reason, *kept);
  return save_fresh(where);
}

// Hands out ids from one more than the largest taken one; once that would leave the range,
// the smallest free id from 1 up.
class RuleIds {
 public:
  explicit RuleIds(const RulesConfig& config) {
    std::uint32_t largest = 0;
    for (const auto& g : config.rule_groups)
      for (const auto& r : g.rules)
        if (r.id < kFirstAutomaticRuleId) {
          used_.set(r.id);
          largest = std::max(largest, r.id);
        }
    next_ = largest + 1;
  }
  Result<std::uint32_t> peek() const {
    if (next_ < kFirstAutomaticRuleId && !used_.test(next_)) return next_;
    for (std::uint32_t id = 1; id < kFirstAutomaticRuleId; ++id)
      if (!used_.test(id)) return id;
    return fail(
        fmt::format("Every rule id below {} is in use; delete a rule before adding another.",
                    kFirstAutomaticRuleId));
  }
  Result<std::uint32_t> take() {
    auto id = peek();
    if (id) {
      used_.set(*id);
      next_ = *id + 1;
    }
    return id;
  }

 private:
  std::bitset<kFirstAutomaticRuleId> used_;
  std::uint32_t next_ = 1;
};

}  // namespace

RulesConfig bootstrap_rules_config() {
  RulesConfig c;
  c.version = kCurrentRulesVersion;
  c.rule_groups.push_back(RuleGroup{.id = 0,
                                    .name = "All Other Apps",
                                    .is_deletable = false,
                                    .group_match_type = AllOtherApps{},
                                    .rules = {}});
  (void)assign_missing_rule_ids(c);  // no rules: nothing to assign
  return c;
}

Result<ReadRules> read_rules_file(const RulesFiles& where) {
  const std::string path = rules_path(where.environment);
  auto text = read_data_file(where.files, path, kMaxRulesFileBytes);
  if (!text) return fail(std::move(text.error()));
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  // The typed reader settles every document that is not schema 3 without building a generic
  // value; schema 3, and faults, go the upgrade's way first, as the upgrade has the say.
  auto parsed = parse_rules_document(*text, where.stopping);
  if (parsed && parsed->version != 3) return ReadRules{std::move(*parsed), false};
  if (!parsed && where.stopping && where.stopping()) return fail(std::move(parsed.error()));
  auto document = parse_json_value(*text);
  if (!document) return fail(std::move(document.error()));
  auto carried = upgrade_rules_value(std::move(*document), where);
  if (!carried) return fail(std::move(carried.error()));
  if (*carried) return ReadRules{std::move(**carried), true};
  if (!parsed) return fail(std::move(parsed.error()));
  return ReadRules{std::move(*parsed), false};
}

Result<RulesConfig> read_rules_config(const RulesFiles& where) {
  auto read = read_rules_file(where);
  if (!read) return fail(std::move(read.error()));
  return std::move(read->config);
}

Result<> save_rules_config(const RulesFiles& where, const RulesConfig& config) {
  const std::string path = rules_path(where.environment);
  if (auto parent = winpath::parent(path)) {
    if (auto made = where.files.create_directories(*parent); !made)
      return fail(made.error().without_context());
  }
  // The reader refuses a larger file and would start over from the fresh rules, so one is
  // never written: the file on disk stays as it was.
  std::string text = rules_document_text(config);
  if (text.size() > kMaxRulesFileBytes)
    return fail(Error::os(win32::kFileTooLarge, std::string(kRulesTooLarge)));
  // The file port flushes the temporary file before the rename, so a power cut leaves the
  // old file or the new one, never an empty one.
  if (auto saved = json::save_text_file(where.files, path, text); !saved)
    return fail(saved.error().without_context());
  return {};
}

RulesConfig load_or_bootstrap_rules(const RulesFiles& where) {
  const std::string path = rules_path(where.environment);
  if (auto info = where.files.stat(path); !info) {
    if (info.error().is_not_found()) {
      log::info(kStoreLog, "{} not found - bootstrapping fresh config.", path);
      return save_fresh(where);
    }
    log::warn(kStoreLog,
              "Failed to load {}: {}. Bootstrapping fresh config. The file is left unchanged.",
              path, info.error().without_context().message());
    return bootstrap_rules_config();
  }
  auto read = read_rules_file(where);
  if (!read) {
    std::string reason = fmt::format("Failed to load {}: {}. Bootstrapping fresh config.", path,
                                     read.error().message());
    // A file that could not be read may be whole; only a file that was read and found
    // unusable is replaced.
    if (read.error().os_code()) {
      log::warn(kStoreLog, "{} The file is left unchanged.", reason);
      return bootstrap_rules_config();
    }
    return replace_unusable(where, path, log::Level::Warn, reason);
  }
  if (read->carried_forward) {
    auto kept = keep_copy(where.files, where.clock, path);
    if (kept) {
      log::info(kStoreLog,
                "Carried rules.json forward to schema v4. The schema-3 file is kept as {}.", *kept);
    } else {
      log::info(kStoreLog, "Carried rules.json forward to schema v4.");
      log::warn(kStoreLog, "The schema-3 file could not be kept ({}), so it is left unchanged.",
                kept.error().message());
      return std::move(read->config);
    }
    if (auto saved = save_rules_config(where, read->config); !saved)
      log::warn(kStoreLog, "Failed to write rules.json: {}", saved.error().message());
    return std::move(read->config);
  }
  if (read->config.version == kCurrentRulesVersion) return std::move(read->config);
  return replace_unusable(
      where, path, log::Level::Info,
      fmt::format("rules.json is schema v{} (current is v{}) - discarding and bootstrapping fresh.",
                  read->config.version, kCurrentRulesVersion));
}

Result<std::uint32_t> next_rule_id(const RulesConfig& config) { return RuleIds(config).peek(); }

Result<std::uint32_t> next_group_id(const RulesConfig& config) {
  if (config.rule_groups.empty()) return 1;
  std::vector<std::uint32_t> ids;
  for (const auto& g : config.rule_groups) ids.push_back(g.id);
  std::uint32_t largest = *std::max_element(ids.begin(), ids.end());
  if (largest < UINT32_MAX) return largest + 1;
  // The counter is at the top of its range: the smallest id from 1 up that no group holds.
  std::sort(ids.begin(), ids.end());
  std::uint32_t candidate = 1;
  for (auto id : ids) {
    if (id < candidate) continue;
    if (id > candidate) return candidate;
    ++candidate;
  }
  return fail("Every group id is in use; delete a group before adding another.");
}

Result<> assign_missing_rule_ids(RulesConfig& config) {
  RuleIds ids(config);
  for (auto& g : config.rule_groups)
    for (auto& r : g.rules) {
      if (r.id != 0) continue;
      auto id = ids.take();
      if (!id) return fail(std::move(id.error()));
      r.id = *id;
    }
  return {};
}

}  // namespace pivane::rules
