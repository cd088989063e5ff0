// What the dispatcher leaves the host to do after a page message: post a reply, push
// channels, or start one of its named worker threads with what the message carried. A
// variant that carries a reply or a worker's input owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/feedback/send.hpp"

namespace pivane::command {

// In this order.
enum class UpdateAction { Check, ChannelChanged, Download, Install };

namespace effect {

struct None {
  bool operator==(const None&) const = default;
};
struct Reply {
  std::string text;
  bool operator==(const Reply&) const = default;
};
// Every channel.
struct RefreshAll {
  bool operator==(const RefreshAll&) const = default;
};
// "rules" then "activity".
struct RefreshRules {
  bool operator==(const RefreshRules&) const = default;
};
struct ReplyAndRefreshRules {
  std::string text;
  bool operator==(const ReplyAndRefreshRules&) const = default;
};
struct PickExecutable {
  std::uint64_t id = 0;
  bool operator==(const PickExecutable&) const = default;
};
struct PickFolder {
  std::uint64_t id = 0;
  bool operator==(const PickFolder&) const = default;
};
struct StoreApps {
  std::optional<std::string> seed;  // the family to preselect
  std::uint64_t id = 0;
  bool operator==(const StoreApps&) const = default;
};
struct RunningApps {
  std::uint64_t id = 0;
  bool start_over = false;
  bool operator==(const RunningApps&) const = default;
};
struct AppIcons {
  std::vector<std::string> keys;
  std::uint64_t id = 0;
  bool operator==(const AppIcons&) const = default;
};
struct Enable {
  std::uint64_t id = 0;
  bool start_with_windows = false;
  bool operator==(const Enable&) const = default;
};
struct Update {
  std::uint64_t id = 0;
  UpdateAction action = UpdateAction::Check;
  bool operator==(const Update&) const = default;
};
struct PushActivityColumns {
  bool operator==(const PushActivityColumns&) const = default;
};
struct SendFeedback {
  feedback::FeedbackSubmission submission;
  std::uint64_t id = 0;
  bool operator==(const SendFeedback&) const = default;
};
// Re-applies the stored theme to the window, then pushes "theme".
struct ApplyTheme {
  bool operator==(const ApplyTheme&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};

}  // namespace effect

using PageEffect =
    std::variant<effect::None, effect::Reply, effect::RefreshAll, effect::RefreshRules,
                 effect::ReplyAndRefreshRules, effect::PickExecutable, effect::PickFolder,
                 effect::StoreApps, effect::RunningApps, effect::AppIcons, effect::Enable,
                 effect::Update, effect::PushActivityColumns, effect::SendFeedback,
                 effect::ApplyTheme, effect::Quit>;

}  // namespace pivane::command
