// The work behind the page's messages that is more than one controller call: the settings
// and app-state edits, the rule and target requests, help, terms, feedback and the service
// control. Each runs on the UI thread inside the dispatcher; none keeps state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command/page_effect.hpp"
#include "app/command/page_envelopes.hpp"
#include "app/command/page_payloads.hpp"
#include "app/core/app.hpp"
#include "app/feedback/attachment.hpp"
#include "app/feedback/help.hpp"
#include "app/updates/update_check.hpp"
#include "common/error.hpp"
#include "platform/os_version.hpp"

namespace pivane::command {

// What the page's messages reach beside the controller: the app-wide update context (the
// help page's versions, the feedback details) and the Windows version.
struct PageServices {
  core::AppController& app;
  updates::UpdateContext& updates;
  platform::OsVersion& os_version;
  std::string support_email = std::string(feedback::kDefaultSupportEmail);
};

// None: a command, or a request the page sent without one.
using RequestId = std::optional<std::uint64_t>;
// A message's payload as read from its text (null when absent), or why it cannot be read.
using RawPayload = Result<nlohmann::json>;

// A payload as the record a message carries, or why it is not one.
template <PagePayload Record>
[[nodiscard]] Result<Record> decode(RawPayload& payload) {
  if (!payload) return std::unexpected(std::move(payload.error()));
  return decode_payload<Record>(std::move(*payload));
}

// The most icon keys one "runningAppIcons" may ask for: as many as the icon cache keeps.
inline constexpr std::size_t kMaxIconKeys = 4096;
inline constexpr std::string_view kTooManyIconKeys = "too many icon keys (at most 4096)";

inline constexpr std::string_view kCouldNotSaveSetting = "could not save the setting";
inline constexpr std::string_view kInvalidInterface = "invalid interface";

// ---- Settings and app state.

core::SettingsView build_settings_view(const core::AppSettings& settings);
PageEffect handle_get_settings(core::AppController& app, RequestId id);
// The sign-in entry is written or removed before the setting is saved (and put back when that
// save fails), so the two never disagree; the other settings are saved whether or not that
// worked. A failure is the first failing step's outermost message.
ReplyOutcome<core::SettingsView> apply_settings_payload(core::AppController& app,
                                                        const SettingsPayload& payload);
[[nodiscard]] Result<> set_theme_preference(core::AppController& app, core::ThemeWire theme);
ReplyOutcome<void> set_update_channel(core::AppController& app, core::Channel channel);
// Accepting writes the entry, then saves the setting; the offer counts as answered when the
// user declined or when both steps worked. A failure is the error with its causes.
ReplyOutcome<void> answer_start_with_windows_offer(core::AppController& app, bool accept);
[[nodiscard]] Result<> persist_selection(core::AppController& app,
                                         const core::ShellSelection& selection);
// The stored map is replaced whole.
[[nodiscard]] Result<> persist_activity_columns(core::AppController& app,
                                                core::ActivityColumns columns);

// ---- Rules and rule targets.

ReplyOutcome<std::uint32_t> add_group_from_choice(core::AppController& app,
                                                  const GroupChoice& choice);
// "invalid interface" when the LUID text is no number; nothing is saved then.
ReplyOutcome<void> save_rule_from_payload(core::AppController& app, const SaveRulePayload& payload);
PageEffect handle_derive_name(core::AppController& app, RequestId id, RawPayload payload);
PageEffect handle_validate_group(core::AppController& app, RequestId id, RawPayload payload);
PageEffect handle_evaluate_rule(core::AppController& app, RequestId id, RawPayload payload);
PageEffect handle_list_services(core::AppController& app, RequestId id);

// ---- Help and terms.

PageEffect handle_get_terms(RequestId id);
PageEffect handle_get_help(PageServices& services, RequestId id);
PageEffect handle_open_help_link(PageServices& services, RequestId id, RawPayload payload);

// ---- Feedback.

PageEffect handle_get_feedback_badge(core::AppController& app, RequestId id);
// Builds the attachment under the rules lock and keeps its entries in the controller in
// place of the last form's; the previews are returned.
std::vector<feedback::AttachmentPart> build_feedback_form(core::AppController& app);
PageEffect build_feedback_form_reply(PageServices& services, RequestId id,
                                     std::vector<feedback::AttachmentPart> previews);
// The refusal of a report whose form was built again since the user saw it.
inline constexpr std::string_view kStaleFeedbackForm =
    "The diagnostics changed since this form was shown. Open the form again to review them, then "
    "send.";
// The kept entries the user left ticked, the details gathered afresh, the form checked.
// A report that names no form build carries no attachment.
std::expected<feedback::FeedbackSubmission, std::string> prepare_feedback_request(
    PageServices& services, RawPayload payload);

// ---- Service control.

// Starts, stops or restarts the service on a detached thread of its own; what goes wrong is
// logged, nothing is answered.
void handle_service_control(core::AppController& app, RawPayload payload);
// The service-control thread's body.
void service_control_thread_main(const core::ServicePorts& ports, ServiceAction action);
// How many service-control threads have not yet finished; whoever owns the ports they use
// waits for none before letting the ports go.
std::size_t service_control_threads_running();

}  // namespace pivane::command
