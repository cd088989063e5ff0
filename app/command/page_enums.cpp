/*
 * Copies a feedback topic's wire name into an owning JSON string.
 */
#include "app/command/page_enums.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace pivane::command {

nlohmann::json feedback_topic_to_value(FeedbackTopic topic) {
  return std::string(wire_name(topic));
}

}  // namespace pivane::command
