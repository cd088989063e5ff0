/*
 * Rewrites version 3 rules so that divert targets name adapters by identity instead of by LUID.
 * The text entry point parses and hands over to the value entry point, which checks the version,
 * captures the network once, loads the old names once, edits the JSON in place and passes it to
 * the ordinary rules reader. Failing to capture the network or find old names does not stop the
 * upgrade; it leaves identities less complete.
 */
#include "common/rules/upgrade.hpp"

#include <fmt/format.h>

#include "common/data_paths.hpp"
#include "common/interface_registry.hpp"
#include "common/log.hpp"
#include "common/winpath.hpp"

namespace pivane::rules {
namespace {

constexpr std::string_view kUpgradeLog = "pivane_common::rules::upgrade";
using json::Json;

// Accepts a null pointer, so a lookup can be passed straight in. Strings, negatives and floats
// such as 3.0 give none, and none compares unequal to any number, so a missing version fails the
// checks below.
std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The "interfaces" member of a schema-1 interfaces.json, which was keyed by LUID; anything
// else gives no names, silently.
// The "interfaces" member of a schema-1 interfaces.json, which was keyed by LUID: the file
// itself, or the copy the interface registry kept of it before replacing it. Anything else
// gives no names, silently.
std::optional<Json> old_interface_names(const RulesFiles& where) {
  const std::string path = interfaces_path(where.environment);
  // The file itself is tried first. Once it has been replaced by a newer schema its version is no
  // longer 1, and the loop moves on to the kept copy.
  for (const std::string& candidate :
       {path, winpath::join(*winpath::parent(path), kSchemaOneCopy)}) {
    auto text = where.files.read(candidate, kMaxInterfacesFileBytes);
    if (!text) continue;
    auto doc = parse_json_value(*text);
    if (!doc || non_negative_integer(json::find(*doc, "version")) != 1u) continue;
    const Json* interfaces = json::find(*doc, "interfaces");
    if (!interfaces) continue;
    // Returned by value, since the parsed document ends with this iteration.
    return *interfaces;
  }
  return std::nullopt;
}

// A live adapter gives a full identity. Otherwise the old record gives the name alone, and with
// neither the identity is empty. JSON keys are text, so LUID 99 is looked up as "99".
AdapterIdentity identity_for_luid(std::uint64_t luid,
                                  const std::optional<network::NetworkSnapshot>& snapshot,
                                  const std::optional<Json>& names) {
  if (snapshot) {
    if (const auto* live = network::find_adapter_by_luid(*snapshot, luid))
      return network::adapter_identity_of(live->adapter);
  }
  AdapterIdentity identity;
  if (names) {
    const Json* record = json::find(*names, std::to_string(luid));
    const Json* observed = record ? json::find(*record, "observed_name") : nullptr;
    if (observed && observed->is_string()) identity.name = observed->get<std::string>();
  }
  return identity;
}

}  // namespace

Result<std::optional<RulesConfig>> upgrade_rules_document(std::string_view text,
                                                          const RulesFiles& where) {
  auto document = parse_json_value(text);
  if (!document) return fail(std::move(document.error()));
  return upgrade_rules_value(std::move(*document), where);
}

Result<std::optional<RulesConfig>> upgrade_rules_value(Json document, const RulesFiles& where) {
  // Checked before the capture, so other schemas cost no network access and return success with
  // nothing inside.
  if (non_negative_integer(json::find(document, "version")) != 3u)
    return std::optional<RulesConfig>();

  std::optional<network::NetworkSnapshot> snapshot;
  if (where.capture_network) {
    auto captured = where.capture_network();
    if (captured)
      snapshot = std::move(*captured);
    else
      log::warn(kUpgradeLog, "Could not read the network to carry rules.json forward: {}",
                captured.error().message());
  } else {
    log::warn(
        kUpgradeLog,
        "Could not read the network to carry rules.json forward: no network model is available");
  }
  const std::optional<Json> names = old_interface_names(where);

  // Members are looked up, never created: a document without "rule_groups" must still fail
  // as missing it.
  auto member = [](Json& object, const char* key) -> Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  if (Json* groups = member(document, "rule_groups"); groups && groups->is_array()) {
    for (Json& group : *groups) {
      Json* rules = member(group, "rules");
      if (!rules || !rules->is_array()) continue;
      for (Json& rule : *rules) {
        static const Json::json_pointer kDivert("/action_type/DivertAction");
        // The contains check has to come first: indexing a mutable document by pointer would
        // create the missing members.
        if (!rule.contains(kDivert) || !rule[kDivert].is_object()) continue;
        for (auto& [key, target] : rule[kDivert].items()) {
          if (!key.starts_with("target_interface_")) continue;
          auto luid = non_negative_integer(json::find(target, "InterfaceLuid"));
          if (!luid) continue;
          // Replaces the value under an existing key, which leaves the iteration over the members
          // intact. Targets without a usable LUID were skipped above and reach the reader
          // unchanged.
          target = Json{
              {"Adapter", adapter_identity_to_value(identity_for_luid(*luid, snapshot, names))}};
        }
      }
    }
  }
  // The reader expects the current version, so this is set before reading. Misshapen groups or
  // rules that the walk passed over are left for the reader to judge.
  document["version"] = kCurrentRulesVersion;
  auto config = rules_config_from_value(document);
  if (!config) return fail(std::move(config.error()));
  return std::optional<RulesConfig>(std::move(*config));
}

}  // namespace pivane::rules
