// The closed sets of named values the page sends beside those the controller already owns
// (MatchTypeWire in dialogs, ThemeWire and Channel in settings, ShellView in app_state).
// ServiceAction is this layer's own; the kinds of attachment part belong to core, the help
// links and feedback topics to feedback, and are named here for the decoders in page_values.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "app/core/attachment_entry.hpp"
#include "app/feedback/request.hpp"

namespace pivane::command {

enum class ServiceAction { Start, Stop, Restart };
using core::PartKind;
using feedback::FeedbackTopic;
using feedback::HelpLink;

// Wire names in declaration order, indexed by the value.
inline constexpr std::array<std::string_view, 3> kServiceActionNames{"start", "stop", "restart"};
using core::kPartKindNames;
using feedback::kFeedbackTopicNames;
using feedback::kHelpLinkNames;

constexpr std::string_view wire_name(ServiceAction v) {
  return kServiceActionNames[static_cast<int>(v)];
}
using core::wire_name;
using feedback::wire_name;

// The topic as the feedback report carries it: a JSON string of its wire name.
nlohmann::json feedback_topic_to_value(FeedbackTopic topic);

}  // namespace pivane::command
