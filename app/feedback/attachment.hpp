// The feedback attachment: the diagnostics that may travel with a report (the rules, the
// connections of the last 15 minutes, three state files and the tails of the service log
// and the crash log), each part redacted, then bounded in size, so that the preview the
// form shows is exactly what would be sent. Built anew for every form request; nothing of
// it is written to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/attachment_entry.hpp"
#include "app/core/attachment_entry.hpp"
#include "app/feedback/redact.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/pipe_records.hpp"
#include "common/rules/model.hpp"
#include "common/time.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::core {
class AppController;
}

namespace pivane::feedback {

using core::PartKind;

inline constexpr std::string_view kServiceLogName = "pivane-service.log";
inline constexpr std::string_view kCrashLogName = "app-panic.log";

// Bytes of compact JSON each part's content may take.
inline constexpr std::size_t kRulesLimit = 32768;
inline constexpr std::size_t kActivityLimit = 49152;
inline constexpr std::size_t kStateFileLimit = 16384;
inline constexpr std::size_t kServiceLogLimit = 65536;
inline constexpr std::size_t kCrashLogLimit = 16384;

// The activity part holds the records last seen at most this long ago.
inline constexpr unsigned kActivityMinutes = 15;
inline constexpr FileTime kActivityWindow = FileTime{kActivityMinutes} * 60 * 10'000'000;

// What stands in for the content of a part over its limit.
inline constexpr std::string_view kLeftOut = "Left out: too large to send.";

// What is read from disk before a build; an absent member omits its part.
struct AttachmentSources {
  std::optional<std::string> settings;
  std::optional<std::string> app_state;
  std::optional<std::string> interfaces;
  std::optional<std::string> service_log;  // the tail, from its first whole line
  std::optional<std::string> crash_log;
  bool operator==(const AttachmentSources&) const = default;
};

// One part as it may be sent.
using core::AttachmentEntry;

// One part as the form previews it.
struct AttachmentPart {
  PartKind kind = PartKind::Rules;
  std::string label;
  std::string detail;
  std::uint32_t kilobytes = 0;
  std::string text;  // the content as the user reads it
  bool operator==(const AttachmentPart&) const = default;
};

struct AttachmentPreview {
  std::vector<AttachmentPart> parts;
  bool operator==(const AttachmentPreview&) const = default;
};

// One entry and one preview part per collected part, both in part order.
struct FeedbackAttachment {
  std::vector<AttachmentEntry> entries;
  std::vector<AttachmentPart> parts;
};

// The last `limit` bytes of the file, undecodable bytes as U+FFFD; when the read began inside
// the file, from after its first line feed (a text without one stays whole). The file is
// opened sharing writing and deleting with its writer. None when it cannot be opened,
// measured, positioned or read.
std::optional<std::string> read_file_tail(platform::Files& files, std::string_view path,
                                          std::uint64_t limit);

// settings.json, app-state.json and interfaces.json whole (each within the bound its own
// reader has; missing, unreadable, too large or not UTF-8: none), and the two log tails.
AttachmentSources read_attachment_sources(platform::Files& files, const platform::Environment& env);

// Never fails: a part whose source is absent is omitted, the others keep their order.
// `records` as the snapshot lists them, most recently seen first.
FeedbackAttachment build_feedback_attachment(const rules::RulesConfig& rules,
                                             std::span<const records::ActivityRecord> records,
                                             const AttachmentSources& sources,
                                             const RedactionNames& names, FileTime now);

// The 13-member row of one record; a failure when a text of the record is not valid UTF-8,
// which no JSON text can hold.
[[nodiscard]] Result<json::Json> attachment_activity_row(const records::ActivityRecord& record,
                                                         FileTime now);

// The bytes of the value written as compact JSON (what nlohmann's dump() writes); none when
// it cannot be written (a string that is not valid UTF-8), which every limit treats as over.
std::optional<std::size_t> compact_json_length(const json::Json& value);

// The form's record of the preview: {"parts":[{"kind":...,"label":...,"detail":...,
// "kilobytes":...,"text":...}]}.
void append_attachment_preview(std::string& out, const AttachmentPreview& preview);

// One form request's build from the controller: under its rules lock from before the files
// are read until the build ends, with the activity the views hold, the controller's files,
// environment (for the names) and clock.
FeedbackAttachment collect_feedback_attachment(core::AppController& app);

}  // namespace pivane::feedback
