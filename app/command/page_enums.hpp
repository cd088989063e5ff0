// The closed sets of named values the page sends beside those the controller already owns
// (MatchTypeWire in dialogs, ThemeWire and Channel in settings, ShellView in app_state).
// Their decoders from JSON live in page_values.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace pivane::command {

enum class ServiceAction { Start, Stop, Restart };
enum class HelpLink { Docs, MultipleInterfaces };
enum class FeedbackTopic { NotWorking, Setup, Idea, Question, Other };
enum class PartKind { Rules, Activity, Settings, AppState, Interfaces, ServiceLog, CrashLog };

// Wire names in declaration order, indexed by the value.
inline constexpr std::array<std::string_view, 3> kServiceActionNames{"start", "stop", "restart"};
inline constexpr std::array<std::string_view, 2> kHelpLinkNames{"docs", "multipleInterfaces"};
inline constexpr std::array<std::string_view, 5> kFeedbackTopicNames{
    "not_working", "setup", "idea", "question", "other"};
inline constexpr std::array<std::string_view, 7> kPartKindNames{
    "rules", "activity", "settings", "appState", "interfaces", "serviceLog", "crashLog"};

constexpr std::string_view wire_name(ServiceAction v) { return kServiceActionNames[static_cast<int>(v)]; }
constexpr std::string_view wire_name(HelpLink v) { return kHelpLinkNames[static_cast<int>(v)]; }
constexpr std::string_view wire_name(FeedbackTopic v) { return kFeedbackTopicNames[static_cast<int>(v)]; }
constexpr std::string_view wire_name(PartKind v) { return kPartKindNames[static_cast<int>(v)]; }

// The topic as the feedback report carries it: a JSON string of its wire name.
nlohmann::json feedback_topic_to_value(FeedbackTopic topic);

}  // namespace pivane::command
