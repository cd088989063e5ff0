/*
 * Assembles the feedback form, writes it as JSON text and picks the kept entries that go into a
 * report. The preview parts move into the form, while the matching entries stay outside it and are
 * handed to chosen_attachment. An assembled form has token 0 until its holder sets another.
 */
#include "app/feedback/form.hpp"

#include <algorithm>
#include <utility>

#include "common/json_write.hpp"

namespace pivane::feedback {

FeedbackForm assemble_feedback_form(const DetailsSources& sources,
                                    std::vector<AttachmentPart> parts) {
  FeedbackForm form;
  // The index becomes the topic's value, so the labels must stand in the order of the enumerators.
  for (std::size_t i = 0; i < kTopicLabels.size(); ++i)
    form.topics.push_back(
        {.value = static_cast<FeedbackTopic>(i), .label = std::string(kTopicLabels[i])});
  form.details = format_feedback_details_text(gather_feedback_details(sources));
  form.diagnostics.parts = std::move(parts);
  return form;
}

void append_feedback_form(std::string& out, const FeedbackForm& form) {
  namespace w = json::write;
  out += '{';
  // `true` marks an object's first key, so it must move along if the members are reordered.
  w::key(out, "topics", true);
  w::list(out, form.topics, [](std::string& o, const TopicOption& topic) {
    o += '{';
    w::key(o, "value", true);
    w::text(o, wire_name(topic.value));
    w::key(o, "label");
    w::text(o, topic.label);
    o += '}';
  });
  w::key(out, "details");
  w::list(out, form.details, [](std::string& o, const std::string& line) { w::text(o, line); });
  w::key(out, "diagnostics");
  // Writes the whole nested object, braces included.
  append_attachment_preview(out, form.diagnostics);
  w::key(out, "token");
  w::number(out, form.token);
  out += '}';
}

std::optional<json::Json> chosen_attachment(const std::optional<std::vector<AttachmentEntry>>& kept,
                                            std::span<const PartKind> include_parts) {
  // Kinds without a kept entry are ignored.
  if (!kept) return std::nullopt;
  json::Json chosen = json::Json::array();
  for (const AttachmentEntry& entry : *kept)
    if (std::ranges::find(include_parts, entry.kind) != include_parts.end())
      chosen.push_back(entry.entry);
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

}  // namespace pivane::feedback
