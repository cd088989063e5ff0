// The filtering platform on a simulated machine: an in-process engine per sim root, shared
// by every session the process opens, with the platform's sessions, transactions, objects
// and result codes. After every commit the engine mirrors what it holds to
// <root>/wfp/engine-<pid>.json, so pivane-sim and the sim callout driver can read the
// installed objects of every live process; changes outside a transaction are mirrored at most
// every 100 ms. The file goes when the process's last session closes, and a file left by a
// process that is gone (its engine's lock, engine-<pid>.lock, is free) is ignored, as dynamic
// objects die with it, and removed by the next engine open.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/filtering.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

// How long a write waits for another session's transaction when the session asked for the
// engine's default (a wait of 0); after the wait it answers kTimeout.
inline constexpr std::uint32_t kDefaultTxnWaitMs = 2000;
// The callouts count as registered while this service of the sim SCM is running.
inline constexpr std::string_view kDriverServiceName = "PivaneDriver";
// Whether that record is running now.
bool driver_running(const SimRoot& root);

class SimFilteringPlatform final : public fwp::FilteringPlatform {
 public:
  explicit SimFilteringPlatform(SimRoot root) : root_(std::move(root)), files_(root_) {}
  // Refuses kernel mode, unknown session flags and authentication services other than the
  // default and WinNT (kInvalidParameter, kInvalidFlags).
  fwp::Answer<std::unique_ptr<fwp::FilteringSession>> open_engine(
      const fwp::Session& session, std::uint32_t authn_service) override;
  // The file's final path in the device form as UTF-16LE with its NUL; HRESULTs of the
  // Windows errors otherwise (0x80070002 missing, 0x80070003 folder missing, 0x8007007B a
  // path that is not on a local drive).
  fwp::Answer<fwp::Bytes> app_id_from_file_name(std::u16string_view path) override;

 private:
  SimRoot root_;
  // Holds the process's parsed machine.json for the volume names of every app id, so a
  // compile's lookups never parse it again while the file stays as it is.
  SimFiles files_;
};

// What the engines of the root's live processes hold.
struct InstalledObjects {
  std::vector<fwp::Provider> providers;
  std::vector<fwp::Sublayer> sublayers;
  std::vector<fwp::ProviderContext> provider_contexts;
  // In the platform's evaluation order: by layer, then sublayer weight and filter weight,
  // both highest first.
  std::vector<fwp::Filter> filters;
  bool operator==(const InstalledObjects&) const = default;
};

std::filesystem::path engine_mirror_folder(const SimRoot& root);
// The union of every mirror file whose engine lives, with every change made before the call
// (this waits for changes another process has not mirrored yet).
[[nodiscard]] Result<InstalledObjects> read_installed_objects(const SimRoot& root);

// One mirror file's document: {"pid", "providers", "sublayers", "provider_contexts",
// "filters"}; GUIDs as text, names as UTF-8 (or {"utf16": [...]}), blobs in hexadecimal,
// condition values typed. Without a pid for objects of several processes.
json::Json installed_objects_to_json(const InstalledObjects& objects,
                                     std::optional<std::uint32_t> pid);
[[nodiscard]] Result<InstalledObjects> installed_objects_from_json(const json::Json& document);

// The layers the engine knows, in evaluation order.
struct LayerInfo {
  Guid key;
  std::string_view name;  // "ALE_AUTH_CONNECT_V4"
  bool v6 = false;
};
std::span<const LayerInfo> known_layers();
const LayerInfo* find_layer(const Guid& key);

// The twelve callouts the sim driver registers, each at its layer.
struct SteeringCallout {
  Guid key;
  Guid layer;
  std::string_view name;  // "auth-connect-v4"
};
std::span<const SteeringCallout> steering_callouts();
const SteeringCallout* find_steering_callout(const Guid& key);

// Names as the mirror writes them: "ALE_APP_ID", "RANGE", "BYTE_BLOB", "CALLOUT_TERMINATING";
// empty for a value the engine does not know.
std::string_view condition_field_name(const Guid& field);
std::string_view match_type_name(fwp::MatchType match);
std::string_view data_type_name(fwp::DataType type);
std::string_view action_type_name(fwp::ActionType action);

}  // namespace pivane::platform::sim
