// The typed records the page's message payloads are decoded into before anything reads them.
// Field names follow the page's camelCase wire names; a field's initial value is the default
// it takes when its key is absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/command/page_enums.hpp"
#include "app/command/page_values.hpp"
#include "app/core/app_state.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/settings.hpp"
#include "common/error.hpp"

namespace pivane::command {

// "sendFeedback"
using feedback::FeedbackRequest;

// "setSettings". The limits are clamped by the controller, not here.
struct SettingsPayload {
  std::uint32_t activity_retention_secs = 0;
  std::uint32_t activity_max_records = 0;
  bool close_to_tray = false;
  bool hide_system_rules = false;
  bool start_with_windows = false;
  bool operator==(const SettingsPayload&) const = default;
};

// "enablePivane"
struct EnablePayload {
  bool start_with_windows = false;
  bool operator==(const EnablePayload&) const = default;
};

// "answerStartWithWindowsOffer"
struct OfferAnswerPayload {
  bool accept = false;
  bool operator==(const OfferAnswerPayload&) const = default;
};

// "addGroup" and "validateGroup"
struct GroupChoice {
  core::MatchTypeWire match_type = core::MatchTypeWire::AppPath;
  std::string path;          // appPath, folderPath
  std::string service_name;  // service
  std::string packaged_app;  // packagedApp: the family name
  std::string name;          // "validateGroup" sends none
  bool operator==(const GroupChoice&) const = default;
};

// "saveRule"
struct SaveRulePayload {
  std::uint32_t group_id = 0;
  std::optional<std::uint32_t> edit_rule_id;  // none adds a rule
  std::string addresses;
  std::string name;
  std::string luid;  // decimal; the handler reads it as a number
  bool enabled = false;
  bool operator==(const SaveRulePayload&) const = default;
};

// "evaluateRule"
struct EvaluateArgs {
  std::string addresses;
  std::uint32_t group_id = 0;
  std::optional<std::uint32_t> edit_rule_id;
  std::optional<std::string> edit_target;  // the edited rule's interface LUID in decimal
  bool operator==(const EvaluateArgs&) const = default;
};

// "deriveName"; the page sends the path alone for a picked program.
struct DerivePath {
  std::string path;
  core::MatchTypeWire match_type = core::MatchTypeWire::AppPath;
  bool operator==(const DerivePath&) const = default;
};

// "deleteRule" and "toggleFeed"
struct GroupRule {
  std::uint32_t group_id = 0;
  std::uint32_t rule_id = 0;
  bool operator==(const GroupRule&) const = default;
};

// "deleteGroup"
struct GroupOnly {
  std::uint32_t group_id = 0;
  bool operator==(const GroupOnly&) const = default;
};

// "renameGroup"
struct RenameGroup {
  std::uint32_t group_id = 0;
  std::string name;
  bool operator==(const RenameGroup&) const = default;
};

// "retargetRule"
struct RetargetRule {
  std::uint32_t group_id = 0;
  std::uint32_t rule_id = 0;
  std::string luid;  // decimal; text that is no number leaves the rule as it is
  bool operator==(const RetargetRule&) const = default;
};

// "toggleSection"; `section` is read with parse_section_key.
struct ToggleSection {
  std::uint32_t group_id = 0;
  std::string section;
  bool operator==(const ToggleSection&) const = default;
};

// "setTheme"
struct ThemePayload {
  core::ThemeWire preference = core::ThemeWire::System;
  bool operator==(const ThemePayload&) const = default;
};

// "setActivityColumns": column id to visible, stored whole. The page has a dozen columns with
// short ids; a map past these bounds is refused, so the stored state stays small.
inline constexpr std::size_t kMaxActivityColumns = 64;
inline constexpr std::size_t kMaxActivityColumnKeyBytes = 64;
struct ActivityColumns {
  core::ActivityColumns columns;
  bool operator==(const ActivityColumns&) const = default;
};

// "serviceControl"
struct ServiceControl {
  ServiceAction action = ServiceAction::Start;
  bool operator==(const ServiceControl&) const = default;
};

// "setUpdateChannel"
struct UpdateChannelPayload {
  core::Channel channel = core::Channel::Stable;
  bool operator==(const UpdateChannelPayload&) const = default;
};

// "openHelpLink"
struct HelpLinkPayload {
  HelpLink link = HelpLink::Docs;
  bool operator==(const HelpLinkPayload&) const = default;
};

// "listRunningApps"; true clears the list remembered from earlier calls first.
struct ListRunningApps {
  bool start_over = false;
  bool operator==(const ListRunningApps&) const = default;
};

// "runningAppIcons": "program:" and "package:" icon keys.
struct RunningAppIcons {
  std::vector<std::string> keys;
  bool operator==(const RunningAppIcons&) const = default;
};

// "listPackagedApps": the family the add-app dialog was opened with, if any.
struct ListPackagedApps {
  std::optional<std::string> seeded;
  bool operator==(const ListPackagedApps&) const = default;
};

template <class T>
concept PagePayload =
    OneOf<T, SettingsPayload, EnablePayload, OfferAnswerPayload, GroupChoice, SaveRulePayload,
          EvaluateArgs, DerivePath, GroupRule, GroupOnly, RenameGroup, RetargetRule, ToggleSection,
          ThemePayload, ActivityColumns, ServiceControl, UpdateChannelPayload, HelpLinkPayload,
          ListRunningApps, RunningAppIcons, ListPackagedApps, FeedbackRequest,
          core::ShellSelection>;

// Decodes a message's payload (null when the message had none): an object by its members,
// taken in the byte order of their keys, with unknown keys ignored and the first failing
// conversion reported, then the first absent required field in declaration order; an array
// by position. The failure's message is the text the request is answered with; decoding
// touches nothing else.
template <PagePayload Record>
[[nodiscard]] Result<Record> decode_payload(nlohmann::json payload);

}  // namespace pivane::command
