// What the feedback form sends with "sendFeedback", as decoded from the page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/command/page_enums.hpp"

namespace pivane::command {

struct FeedbackRequest {
  std::optional<FeedbackTopic> topic;
  std::string message;
  std::string email;  // empty when the user gave none
  std::vector<PartKind> include_parts;
  // The form build whose parts were shown; none sends none of them.
  std::optional<std::uint32_t> token;
  bool operator==(const FeedbackRequest&) const = default;
};

}  // namespace pivane::command
