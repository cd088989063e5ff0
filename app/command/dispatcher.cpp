/*
 * Turns one text message from the page into some immediate work and a PageEffect for the host.
 * dispatch_page_message reads the envelope, finds the type in command_table, settles which id the
 * handler may see and calls the entry's function with the payload. That function decodes the
 * payload if it needs one, then edits the controller through core and the shared handlers, or
 * packs the values and the id into an effect to be finished elsewhere. Several request functions
 * dereference the id without a check, relying on the dispatcher having already turned away
 * requests that lack one.
 */
#include "app/command/dispatcher.hpp"

#include <unordered_map>
#include <utility>

#include "app/command/luid_text.hpp"
#include "app/command/page_values.hpp"
#include "app/core/feedback_badge.hpp"
#include "app/core/rule_edits.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::command {
namespace {

constexpr std::string_view kDispatcherTarget = kCommandLogTarget;

// What one type does with the message; `id` is none for a command.
using Action = PageEffect (*)(PageServices&, RequestId id, RawPayload payload);

// The kind settles what the dispatcher does about the id before run is called, so the two must
// fit: a function that dereferences its id belongs under Request, because a command is handed
// none.
struct TableEntry {
  MessageKind kind;
  Action run;
};

// Takes a plain id, not a RequestId, so the caller must know that there is one to answer.
std::string decode_failure_text(std::uint64_t id, const Error& error) {
  return build_error_reply_text(id, describe_payload_error(error));
}

// ---- Commands.

PageEffect ready(PageServices&, RequestId, RawPayload) { return effect::RefreshAll{}; }
PageEffect quit(PageServices&, RequestId, RawPayload) { return effect::Quit{}; }

PageEffect accept_terms(PageServices& s, RequestId, RawPayload) {
  core::accept_terms(s.app);
  return effect::RefreshAll{};
}

PageEffect finish_welcome(PageServices& s, RequestId, RawPayload) {
  core::finish_welcome(s.app);
  return effect::RefreshAll{};
}

// Unlike the two steps above it asks the host for nothing afterwards, so the page is not
// refreshed.
PageEffect complete_onboarding(PageServices& s, RequestId, RawPayload) {
  core::complete_onboarding(s.app);
  return effect::None{};
}

PageEffect set_theme(PageServices& s, RequestId, RawPayload payload) {
  // A payload that does not decode skips the save without a log line; a failed save is logged.
  if (auto theme = decode<ThemePayload>(payload))
    if (auto saved = set_theme_preference(s.app, theme->preference); !saved)
      log::warn(kDispatcherTarget, "Failed to persist theme preference: {}",
                saved.error().message());
  // Returned on each path, so the theme is applied again even when nothing was stored.
  return effect::ApplyTheme{};
}

PageEffect set_selection(PageServices& s, RequestId, RawPayload payload) {
  if (auto selection = decode<core::ShellSelection>(payload))
    if (auto saved = persist_selection(s.app, *selection); !saved)
      log::warn(kDispatcherTarget, "Failed to persist shell selection: {}", saved.error().chain());
  return effect::None{};
}

// The one settings-like command here that logs a malformed payload as well as a failed save.
PageEffect set_activity_columns(PageServices& s, RequestId, RawPayload payload) {
  // Decoding moves the error or the JSON out of the payload, so it can be decoded just once; the
  // result is kept in a variable because both branches below need it.
  auto columns = decode<ActivityColumns>(payload);
  if (!columns)
    log::warn(kDispatcherTarget, "Refused the activity columns: {}",
              describe_payload_error(columns.error()));
  else if (auto saved = persist_activity_columns(s.app, std::move(columns->columns)); !saved)
    log::warn(kDispatcherTarget, "Failed to persist activity columns: {}", saved.error().chain());
  // The stored columns go back either way, so the page shows what is kept.
  return effect::PushActivityColumns{};
}

PageEffect toggle_section(PageServices& s, RequestId, RawPayload payload) {
  // Two gates: the payload must decode and its section must be a known key. If either fails, the
  // stored state stays as it was.
  if (auto toggle = decode<ToggleSection>(payload))
    if (auto section = parse_section_key(toggle->section)) {
      // The toggle comes before the save, which is given just the app and so has to find the new
      // state already in it.
      core::toggle_section_state(s.app.sections, toggle->group_id, *section);
      core::persist_rules_view(s.app);
    }
  // Sent for a refused toggle too, which brings a page that already flipped the section back to
  // the kept state.
  return effect::RefreshRules{};
}

// The rule edits from here to retarget_rule share one shape: a malformed payload changes nothing,
// and RefreshRules follows in either case. As commands they have no reply, so the refreshed rules
// are how the page learns the outcome.
PageEffect toggle_feed(PageServices& s, RequestId, RawPayload payload) {
  if (auto rule = decode<GroupRule>(payload))
    core::toggle_rule_feed(s.app, rule->group_id, rule->rule_id);
  return effect::RefreshRules{};
}

PageEffect delete_rule(PageServices& s, RequestId, RawPayload payload) {
  if (auto rule = decode<GroupRule>(payload))
    core::delete_rule(s.app, rule->group_id, rule->rule_id);
  return effect::RefreshRules{};
}

PageEffect delete_group(PageServices& s, RequestId, RawPayload payload) {
  if (auto group = decode<GroupOnly>(payload)) core::delete_group(s.app, group->group_id);
  return effect::RefreshRules{};
}

PageEffect rename_group(PageServices& s, RequestId, RawPayload payload) {
  if (auto rename = decode<RenameGroup>(payload))
    core::rename_group(s.app, rename->group_id, rename->name);
  return effect::RefreshRules{};
}

PageEffect retarget_rule(PageServices& s, RequestId, RawPayload payload) {
  // The LUID travels as text and is parsed before the edit; text that does not parse leaves the
  // rule on its old target.
  if (auto retarget = decode<RetargetRule>(payload))
    if (auto luid = parse_luid_text(retarget->luid))
      core::retarget_rule(s.app, retarget->group_id, retarget->rule_id, *luid);
  return effect::RefreshRules{};
}

PageEffect service_control(PageServices& s, RequestId, RawPayload payload) {
  // The payload is passed on undecoded, since the handler does its own decoding and logging. It
  // returns once the thread is launched, so the effect says nothing about how the service fared.
  handle_service_control(s.app, std::move(payload));
  return effect::None{};
}

// ---- Requests answered here.

PageEffect get_settings(PageServices& s, RequestId id, RawPayload) {
  return handle_get_settings(s.app, id);
}

PageEffect set_settings(PageServices& s, RequestId id, RawPayload payload) {
  auto settings = decode<SettingsPayload>(payload);
  // The id can be dereferenced because a request without one has been dropped before this call.
  if (!settings) return effect::ReplyAndRefreshRules{decode_failure_text(*id, settings.error())};
  // The rules are refreshed beside an error reply as well: the other settings, hide_system_rules
  // among them, may have been saved although the sign-in step failed.
  return effect::ReplyAndRefreshRules{
      build_reply_text(*id, apply_settings_payload(s.app, *settings))};
}

PageEffect get_terms(PageServices&, RequestId id, RawPayload) { return handle_get_terms(id); }
PageEffect get_help(PageServices& s, RequestId id, RawPayload) { return handle_get_help(s, id); }

PageEffect open_help_link(PageServices& s, RequestId id, RawPayload payload) {
  return handle_open_help_link(s, id, std::move(payload));
}

PageEffect get_feedback_badge(PageServices& s, RequestId id, RawPayload) {
  return handle_get_feedback_badge(s.app, id);
}

// Runs without an id too: the badge is marked and the kept entries rebuilt all the same.
PageEffect get_feedback_form(PageServices& s, RequestId id, RawPayload) {
  core::mark_feedback_badge_opened(s.app.state_files());
  // Has to run before the reply is built: it raises the form token, and the reply copies that
  // token to the page. The other way round, the page would hold the previous number and its report
  // would be refused as stale.
  auto previews = build_feedback_form(s.app);
  return build_feedback_form_reply(s, id, std::move(previews));
}

PageEffect send_feedback(PageServices& s, RequestId id, RawPayload payload) {
  auto submission = prepare_feedback_request(s, std::move(payload));
  // The error is finished text by now, whether it came from decoding, the stale check or the form
  // check, so it goes out as it is.
  if (!submission) return effect::Reply{build_error_reply_text(*id, submission.error())};
  // Sending is left to the host; the id travels along so that the answer can be matched to this
  // request later.
  return effect::SendFeedback{std::move(*submission), *id};
}

PageEffect answer_offer(PageServices& s, RequestId id, RawPayload payload) {
  auto answer = decode<OfferAnswerPayload>(payload);
  if (!answer) return effect::Reply{decode_failure_text(*id, answer.error())};
  return effect::Reply{
      build_reply_text(*id, answer_start_with_windows_offer(s.app, answer->accept))};
}

// Touches no state here. The choice about starting with Windows is carried in the effect for the
// host to act on.
PageEffect enable_pivane(PageServices&, RequestId id, RawPayload payload) {
  auto enable = decode<EnablePayload>(payload);
  if (!enable) return effect::Reply{decode_failure_text(*id, enable.error())};
  return effect::Enable{*id, enable->start_with_windows};
}

PageEffect add_group(PageServices& s, RequestId id, RawPayload payload) {
  auto choice = decode<GroupChoice>(payload);
  if (!choice) return effect::ReplyAndRefreshRules{decode_failure_text(*id, choice.error())};
  return effect::ReplyAndRefreshRules{build_reply_text(*id, add_group_from_choice(s.app, *choice))};
}

PageEffect save_rule(PageServices& s, RequestId id, RawPayload payload) {
  auto rule = decode<SaveRulePayload>(payload);
  if (!rule) return effect::ReplyAndRefreshRules{decode_failure_text(*id, rule.error())};
  return effect::ReplyAndRefreshRules{build_reply_text(*id, save_rule_from_payload(s.app, *rule))};
}

PageEffect validate_group(PageServices& s, RequestId id, RawPayload payload) {
  return handle_validate_group(s.app, id, std::move(payload));
}

PageEffect derive_name(PageServices& s, RequestId id, RawPayload payload) {
  return handle_derive_name(s.app, id, std::move(payload));
}

PageEffect evaluate_rule(PageServices& s, RequestId id, RawPayload payload) {
  return handle_evaluate_rule(s.app, id, std::move(payload));
}

PageEffect list_services(PageServices& s, RequestId id, RawPayload) {
  return handle_list_services(s.app, id);
}

// ---- Requests a worker answers.

PageEffect list_running_apps(PageServices&, RequestId id, RawPayload payload) {
  auto list = decode<ListRunningApps>(payload);
  // A payload that does not decode counts as start_over = false, so the list is still fetched
  // rather than refused.
  return effect::RunningApps{*id, list && list->start_over};
}

PageEffect running_app_icons(PageServices&, RequestId id, RawPayload payload) {
  auto icons = decode<RunningAppIcons>(payload);
  // Malformed keys become an empty list under the same id, so the request takes the normal path
  // and is not answered with an error.
  if (!icons) return effect::AppIcons{{}, *id};
  // Each key costs the worker a shell call; a list beyond what the cache keeps is refused.
  if (icons->keys.size() > kMaxIconKeys)
    return effect::Reply{build_error_reply_text(*id, kTooManyIconKeys)};
  // Exactly 4096 keys still pass, 4097 do not; the keys are moved, as the decoded record is not
  // used again.
  return effect::AppIcons{std::move(icons->keys), *id};
}

PageEffect list_packaged_apps(PageServices&, RequestId id, RawPayload payload) {
  auto list = decode<ListPackagedApps>(payload);
  // The seeded value is optional in itself, so an unreadable payload and one without it look the
  // same to the worker.
  return effect::StoreApps{list ? std::move(list->seeded) : std::nullopt, *id};
}

PageEffect pick_executable(PageServices&, RequestId id, RawPayload) {
  return effect::PickExecutable{*id};
}
PageEffect pick_folder(PageServices&, RequestId id, RawPayload) { return effect::PickFolder{*id}; }

PageEffect check_for_updates(PageServices&, RequestId id, RawPayload) {
  return effect::Update{*id, UpdateAction::Check};
}

PageEffect set_update_channel_request(PageServices& s, RequestId id, RawPayload payload) {
  auto channel = decode<UpdateChannelPayload>(payload);
  if (!channel) return effect::Reply{decode_failure_text(*id, channel.error())};
  // The channel is stored before the update effect is returned, so work started by ChannelChanged
  // can read the new one. A failed save ends in an error reply and no such effect.
  if (auto saved = set_update_channel(s.app, channel->channel); !saved)
    return effect::Reply{build_error_reply_text(*id, saved.error())};
  return effect::Update{*id, UpdateAction::ChannelChanged};
}

PageEffect download_update(PageServices&, RequestId id, RawPayload) {
  return effect::Update{*id, UpdateAction::Download};
}
PageEffect install_update(PageServices&, RequestId id, RawPayload) {
  return effect::Update{*id, UpdateAction::Install};
}

// The single list of what the page may send; message_kind, command_table_size and the dispatcher
// all read it, so a new type needs just one entry here.
const std::unordered_map<std::string_view, TableEntry>& command_table() {
  using enum MessageKind;
  // Built on the first call and constant from then on. The keys are views of string literals,
  // which live as long as the program, so no view can dangle.
  static const std::unordered_map<std::string_view, TableEntry> table{
      {"ready", {Command, ready}},
      {"quit", {Command, quit}},
      {"acceptTerms", {Command, accept_terms}},
      {"finishWelcome", {Command, finish_welcome}},
      {"completeOnboarding", {Command, complete_onboarding}},
      {"setTheme", {Command, set_theme}},
      {"setSelection", {Command, set_selection}},
      {"setActivityColumns", {Command, set_activity_columns}},
      {"toggleSection", {Command, toggle_section}},
      {"toggleFeed", {Command, toggle_feed}},
      {"deleteRule", {Command, delete_rule}},
      {"deleteGroup", {Command, delete_group}},
      {"renameGroup", {Command, rename_group}},
      {"retargetRule", {Command, retarget_rule}},
      {"serviceControl", {Command, service_control}},
      {"getSettings", {Request, get_settings}},
      {"setSettings", {Request, set_settings}},
      {"getTerms", {Request, get_terms}},
      {"getHelp", {Request, get_help}},
      {"openHelpLink", {Request, open_help_link}},
      {"getFeedbackBadge", {Request, get_feedback_badge}},
      {"getFeedbackForm", {Request, get_feedback_form}},
      {"sendFeedback", {Request, send_feedback}},
      {"answerStartWithWindowsOffer", {Request, answer_offer}},
      {"enablePivane", {Request, enable_pivane}},
      {"addGroup", {Request, add_group}},
      {"saveRule", {Request, save_rule}},
      {"validateGroup", {Request, validate_group}},
      {"deriveName", {Request, derive_name}},
      {"evaluateRule", {Request, evaluate_rule}},
      {"listServices", {Request, list_services}},
      {"listRunningApps", {Request, list_running_apps}},
      {"runningAppIcons", {Request, running_app_icons}},
      {"listPackagedApps", {Request, list_packaged_apps}},
      {"pickExecutable", {Request, pick_executable}},
      {"pickFolder", {Request, pick_folder}},
      {"checkForUpdates", {Request, check_for_updates}},
      {"setUpdateChannel", {Request, set_update_channel_request}},
      {"downloadUpdate", {Request, download_update}},
      {"installUpdate", {Request, install_update}},
  };
  return table;
}

}  // namespace

// Looks the type up without running anything; the match is exact, so "Ready" is not "ready".
std::optional<MessageKind> message_kind(std::string_view type) {
  const auto& table = command_table();
  const auto found = table.find(type);
  if (found == table.end()) return std::nullopt;
  return found->second.kind;
}

std::size_t command_table_size() { return command_table().size(); }

PageEffect dispatch_page_message(PageServices& services, std::string_view text) {
  // 1. The envelope; read_incoming logs what does not read.
  auto message = read_incoming(text);
  // No envelope means no id to answer to, so the page gets no reply.
  if (!message) return effect::None{};
  // 2. and 3. The type, byte for byte.
  const auto& table = command_table();
  const auto found = table.find(message->type);
  if (found == table.end()) {
    // The type is whatever the page sent, so it goes through this cut before it reaches the log
    // and the reply; both then show the same text.
    const std::string type = text::cut_outside_text(message->type);
    log::debug(kDispatcherTarget, "Unhandled page command: {}", type);
    // With id 7 and type "foo" the page gets "unknown request: foo" for 7; without an id the log
    // line is the sole trace.
    if (!message->id) return effect::None{};
    return effect::Reply{build_error_reply_text(*message->id, "unknown request: " + type)};
  }
  const auto& entry = found->second;
  // 4. A request without an id is not acted on, except the feedback form's build.
  if (entry.kind == MessageKind::Request && !message->id && message->type != "getFeedbackForm")
    return effect::None{};
  // 5. A command never answers, whatever id it came with.
  const RequestId id = entry.kind == MessageKind::Command ? std::nullopt : message->id;
  // 6. and 7.
  return entry.run(services, id, std::move(message->payload));
}

}  // namespace pivane::command
