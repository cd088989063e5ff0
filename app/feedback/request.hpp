// What the page asks of the feedback module, in the module's own values: the help pages it
// may open, and the feedback form's request (its topic, message, address and the parts to
// attach).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/attachment_entry.hpp"

namespace pivane::feedback {

using core::PartKind;

enum class HelpLink { Docs, MultipleInterfaces };
enum class FeedbackTopic { NotWorking, Setup, Idea, Question, Other };

// Wire names in declaration order, indexed by the value.
inline constexpr std::array<std::string_view, 2> kHelpLinkNames{"docs", "multipleInterfaces"};
inline constexpr std::array<std::string_view, 5> kFeedbackTopicNames{"not_working", "setup", "idea",
                                                                     "question", "other"};

constexpr std::string_view wire_name(HelpLink v) { return kHelpLinkNames[static_cast<int>(v)]; }
constexpr std::string_view wire_name(FeedbackTopic v) {
  return kFeedbackTopicNames[static_cast<int>(v)];
}

// What the form sends with "sendFeedback".
struct FeedbackRequest {
  std::optional<FeedbackTopic> topic;
  std::string message;
  std::string email;  // empty when the user gave none
  std::vector<PartKind> include_parts;
  // The form build whose parts were shown; none sends none of them.
  std::optional<std::uint32_t> token;
  bool operator==(const FeedbackRequest&) const = default;
};

}  // namespace pivane::feedback
