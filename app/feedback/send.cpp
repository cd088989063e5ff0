/*
 * Checks the feedback form, turns it into a submission and posts that to the website. Validation
 * stops at the first problem and returns its sentence, so a submission from it already holds
 * trimmed text. Sending and the body text build their JSON through the same function, so both
 * carry the same members.
 */
#include "app/feedback/send.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "app/feedback/website.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::feedback {
namespace {

constexpr std::string_view kSendTarget = "pivane::core::feedback::send";

// An absent value is written as null instead of losing its key, so the body has five members for
// every submission.
json::Json feedback_body(const FeedbackSubmission& s) {
  return json::Json{
      {"attachment", s.attachment ? *s.attachment : json::Json(nullptr)},
      {"details", feedback_details_to_json(s.details)},
      {"email", s.email ? json::Json(*s.email) : json::Json(nullptr)},
      {"message", s.message},
      {"topic", s.topic ? json::Json(std::string(wire_name(*s.topic))) : json::Json(nullptr)}};
}

}  // namespace

bool is_acceptable_email(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
    return false;
  if (at == 0) return false;
  if (address.substr(at + 1).find('.') == std::string_view::npos) return false;
  // Decoded first, because white space such as U+00A0 takes several bytes in UTF-8.
  for (char32_t c : text::to_utf32(address))
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
  return true;
}

std::expected<FeedbackSubmission, std::string> validate_feedback_form(
    const FeedbackRequest& request, FeedbackDetails details, std::optional<json::Json> attachment) {
  // 1.
  const std::string_view message = text::trim(request.message);
  // Trimming comes first, so blanks alone are an empty message and outer blanks do not count
  // towards the limit.
  if (message.empty()) return std::unexpected(std::string(kWriteAMessage));
  // 2.
  if (text::scalar_count(message) > kMaxMessageChars)
    return std::unexpected(fmt::format("Please keep it under {} characters.", kMaxMessageChars));
  // 3. and 4.
  std::optional<std::string> email;
  // An address of blanks only is treated as none given.
  if (const std::string_view address = text::trim(request.email); !address.empty()) {
    if (!is_acceptable_email(address)) return std::unexpected(std::string(kInvalidEmail));
    email = std::string(address);
  }
  // 5.
  return FeedbackSubmission{.topic = request.topic,
                            .message = std::string(message),
                            .email = std::move(email),
                            .details = std::move(details),
                            .attachment = std::move(attachment)};
}

std::string feedback_body_text(const FeedbackSubmission& submission) {
  // Bytes that are not UTF-8 are replaced here; the strict default would throw.
  return feedback_body(submission).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::expected<void, std::string> send_feedback(const FeedbackSender& sender,
                                               const FeedbackSubmission& submission) {
  // 1. and 2.
  const WebsiteClient client = build_website_agent(sender.https, sender.website_host);
  // 3.
  auto reply = post_website_json(client, kFeedbackPath, feedback_body(submission));
  // Any reply without an error counts as sent; its content is not looked at.
  if (reply) return {};
  // A client that could not be set up is not a failed post, and is not logged.
  if (!std::holds_alternative<Unexpected>(reply.error()))
    log::warn(kSendTarget, "Sending feedback failed: {}", describe_website_error(reply.error()));
  // 4.
  return std::unexpected(website_error_text(reply.error(), sender.website_host));
}

}  // namespace pivane::feedback
