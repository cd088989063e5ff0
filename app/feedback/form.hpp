// The feedback page's form: the topics to choose from, the installation details as lines,
// and the preview of the attachment built for this request; and the attachment a report
// carries, drawn from the entries that build kept.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/feedback/request.hpp"
#include "app/feedback/attachment.hpp"
#include "app/feedback/details.hpp"
#include "common/json.hpp"

namespace pivane::feedback {

// The label of each topic, in the order the form lists them.
inline constexpr std::array<std::string_view, 5> kTopicLabels{
    "Something isn't working", "Setting it up", "An idea", "A question", "Something else"};

struct TopicOption {
  FeedbackTopic value = FeedbackTopic::NotWorking;
  std::string label;
  bool operator==(const TopicOption&) const = default;
};

struct FeedbackForm {
  std::vector<TopicOption> topics;
  std::vector<std::string> details;
  AttachmentPreview diagnostics;
  // Which build of the form this is: a report names it so that only what was shown is sent.
  std::uint32_t token = 0;
  bool operator==(const FeedbackForm&) const = default;
};

// All five topics, the freshly gathered details and the given previews unchanged.
FeedbackForm assemble_feedback_form(const DetailsSources& sources,
                                    std::vector<AttachmentPart> parts);

// {"topics":[{"value":...,"label":...}],"details":[...],"diagnostics":{"parts":[...]},"token":N}
void append_feedback_form(std::string& out, const FeedbackForm& form);

// The report's attachment: a copy of each kept entry whose kind the user left ticked, in kept
// order (a kind ticked twice selects its entry once). None when nothing was kept yet or
// nothing kept is selected.
std::optional<json::Json> chosen_attachment(const std::optional<std::vector<AttachmentEntry>>& kept,
                                            std::span<const PartKind> include_parts);

}  // namespace pivane::feedback
