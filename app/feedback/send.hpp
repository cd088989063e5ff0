// The feedback form: the user's input checked and turned into a submission on the UI thread,
// then posted to the website API on the feedback worker.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/feedback/request.hpp"
#include "app/feedback/details.hpp"
#include "common/json.hpp"
#include "platform/https.hpp"

namespace pivane::feedback {

inline constexpr std::size_t kMaxMessageChars = 4000;  // Unicode scalar values
inline constexpr std::string_view kFeedbackPath = "/api/feedback/app";
inline constexpr std::string_view kWriteAMessage = "Please write a message.";
inline constexpr std::string_view kInvalidEmail =
    "Please enter a valid email address, or leave it empty.";

struct FeedbackSubmission {
  std::optional<FeedbackTopic> topic;
  std::string message;               // trimmed, 1 to 4000 characters
  std::optional<std::string> email;  // trimmed
  FeedbackDetails details;
  std::optional<json::Json> attachment;
  bool operator==(const FeedbackSubmission&) const = default;
};

// Exactly one "@", something before it, a full stop somewhere after it, no white space.
bool is_acceptable_email(std::string_view address);

// The submission, or the sentence for the user. Does no I/O.
[[nodiscard]] std::expected<FeedbackSubmission, std::string> validate_feedback_form(
    const FeedbackRequest& request, FeedbackDetails details, std::optional<json::Json> attachment);

// The five members "attachment", "details", "email", "message", "topic" in this (byte)
// order, compact, absent values null; nested objects sorted the same way.
std::string feedback_body_text(const FeedbackSubmission& submission);

// Where the report goes.
struct FeedbackSender {
  platform::HttpsClient& https;
  std::string website_host;
};

// Posts the submission; blocks. The error is the sentence for the user.
[[nodiscard]] std::expected<void, std::string> send_feedback(const FeedbackSender& sender,
                                                             const FeedbackSubmission& submission);

}  // namespace pivane::feedback
