// One part of a feedback attachment as it may be sent, and the kinds of part. They live
// here, beside the controller that keeps the entries of the last feedback form until the
// report is sent.
#pragma once

#include <array>
#include <string_view>

#include "common/json.hpp"

namespace pivane::core {

enum class PartKind { Rules, Activity, Settings, AppState, Interfaces, ServiceLog, CrashLog };

// Wire names in declaration order, indexed by the value.
inline constexpr std::array<std::string_view, 7> kPartKindNames{
    "rules", "activity", "settings", "appState", "interfaces", "serviceLog", "crashLog"};

constexpr std::string_view wire_name(PartKind v) { return kPartKindNames[static_cast<int>(v)]; }

// {"content": ..., "name": "Rules (rules.json)"}
struct AttachmentEntry {
  PartKind kind = PartKind::Rules;
  json::Json entry;
  bool operator==(const AttachmentEntry&) const = default;
};

}  // namespace pivane::core
