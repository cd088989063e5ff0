/*
 * Does the page work that takes several steps: it loads, changes and saves settings, checks rule
 * targets, and builds the help, terms and feedback replies. The handle_ functions for requests
 * return no effect when the id is missing, then decode, call core or feedback, and wrap the result
 * in a reply. Functions returning ReplyOutcome or Result leave the wording of the reply to the
 * dispatcher. Feedback spans two messages, tied together by the entries and the token kept in the
 * controller. Service control alone leaves the calling thread, and a counter tracks its running
 * threads.
 */
#include "app/command/handlers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "app/command/luid_text.hpp"
#include "app/core/address_evaluation.hpp"
#include "app/core/app_state.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/feedback_badge.hpp"
#include "app/core/panic.hpp"
#include "app/core/rule_edits.hpp"
#include "app/core/service.hpp"
#include "app/core/settings.hpp"
#include "app/core/start_with_windows.hpp"
#include "app/core/terms.hpp"
#include "app/feedback/details.hpp"
#include "app/feedback/form.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"

namespace pivane::command {
namespace {

constexpr std::string_view kHandlersTarget = kCommandLogTarget;

// Indexed by the numeric value of match_type in handle_derive_name, so the order and number of
// names must follow that enum. Adding or moving an enumerator means changing this list too.
constexpr std::array<std::string_view, 4> kMatchKindNames{"appPath", "folderPath", "service",
                                                          "packagedApp"};

// Clamps instead of letting the cast wrap: 5000000000 becomes 4294967295, where a bare cast would
// give 705032704.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Reads the settings anew on each call; no copy is kept in this code, so a load after a save shows
// what was stored.
core::AppSettings load(const core::AppController& app) {
  return core::load_settings(app.ports.files, app.ports.environment);
}

// Writes a whole settings record, so callers load first and change just their own fields; saving a
// fresh record would reset the rest.
[[nodiscard]] Result<> save(const core::AppController& app, const core::AppSettings& settings) {
  return core::save_settings(app.ports.files, app.ports.environment, app.ports.clock, settings);
}

PageEffect reply(std::string text) { return effect::Reply{std::move(text)}; }

PageEffect decode_failure(std::uint64_t id, const Error& error) {
  return reply(build_error_reply_text(id, describe_payload_error(error)));
}

// Writes or removes the sign-in entry, then stores the choice; should the save fail, the entry
// is put back as it was, so the setting and the registry never disagree.
[[nodiscard]] Result<> change_start_with_windows(const core::AppController& app, bool on) {
  const auto ports = core::startup_ports(app.ports);
  // A failure here returns before the setting is touched, so nothing has to be undone.
  if (auto set = core::set_start_with_windows(ports, on); !set) return set;
  // Loaded only once the entry is in place, and one field is changed, so the other stored settings
  // pass through.
  auto settings = load(app);
  settings.start_with_windows = on;
  if (auto saved = save(app, settings); !saved) {
    // A failed undo is just logged; the caller still gets the save error, which is the cause.
    if (auto undone = core::set_start_with_windows(ports, !on); !undone)
      log::warn(kHandlersTarget, "Could not put the sign-in entry back: {}",
                undone.error().chain());
    // The added context becomes the outermost message, so a caller using message() shows the short
    // text while chain() also gives the cause.
    return fail(std::move(saved.error()).context(std::string(kCouldNotSaveSetting)));
  }
  return {};
}

}  // namespace

// ---- Settings and app state.

core::SettingsView build_settings_view(const core::AppSettings& settings) {
  // The limits are sent along with the values, so the page can bound its inputs without having
  // numbers of its own. Everything goes through saturate_u32 because the view is narrower than the
  // stored 64-bit values.
  return {.activity_retention_secs = saturate_u32(settings.activity_retention_secs),
          .activity_max_records = saturate_u32(settings.activity_max_records),
          .retention_min_secs = saturate_u32(settings::kMinRetentionSecs),
          .retention_max_secs = saturate_u32(settings::kMaxRetentionSecs),
          .records_min = saturate_u32(settings::kMinRecords),
          .records_max = saturate_u32(settings::kMaxRecords),
          .close_to_tray = settings.close_behavior == core::CloseBehavior::MinimizeToTray,
          .hide_system_rules = settings.hide_system_rules,
          .start_with_windows = settings.start_with_windows};
}

PageEffect handle_get_settings(core::AppController& app, RequestId id) {
  if (!id) return effect::None{};
  // Wrapped as a ReplyOutcome so that it goes through the same reply builder as the result of
  // apply_settings_payload, giving the page one shape for both.
  const ReplyOutcome<core::SettingsView> view = build_settings_view(load(app));
  return reply(build_reply_text(*id, view));
}

ReplyOutcome<core::SettingsView> apply_settings_payload(core::AppController& app,
                                                        const SettingsPayload& payload) {
  // Holds the first failure while the later step still runs. If it is set at the end, the reply is
  // an error even though the second save may have gone through.
  std::optional<std::string> failure;
  // 1. Start with Windows, when it changes: the entry first, then the setting.
  if (payload.start_with_windows != load(app).start_with_windows) {
    // Success also marks the start-with-Windows offer as answered: having changed the switch here,
    // the user has made the choice.
    if (auto changed = change_start_with_windows(app, payload.start_with_windows); !changed)
      failure = changed.error().message();
    else
      core::persist_start_with_windows_answer(core::startup_ports(app.ports));
  }
  // 2. The other settings are saved whatever became of the first step.
  auto settings = load(app);
  // These fields go onto a record loaded after the first step, so its start_with_windows is
  // whatever that step left stored. Using the payload's value here would store the choice even
  // when the sign-in entry could not be changed.
  settings.activity_retention_secs = payload.activity_retention_secs;
  settings.activity_max_records = payload.activity_max_records;
  settings.close_behavior = payload.close_to_tray ? core::CloseBehavior::MinimizeToTray
                                                  : core::CloseBehavior::StopServiceAndExit;
  settings.hide_system_rules = payload.hide_system_rules;
  // Saving is tried in any case, but its error is kept only if the first step had none, so the
  // earlier message wins.
  if (auto saved = save(app, settings); !saved && !failure) failure = saved.error().message();
  if (failure) return std::unexpected(std::move(*failure));
  // 3. As stored, clamped.
  return build_settings_view(load(app));
}

Result<> set_theme_preference(core::AppController& app, core::ThemeWire theme) {
  auto settings = load(app);
  settings.theme = theme;
  return save(app, settings);
}

ReplyOutcome<void> set_update_channel(core::AppController& app, core::Channel channel) {
  auto settings = load(app);
  settings.update_channel = channel;
  if (auto saved = save(app, settings); !saved) return std::unexpected(saved.error().message());
  return {};
}

ReplyOutcome<void> answer_start_with_windows_offer(core::AppController& app, bool accept) {
  // Declining skips the registry and the setting and goes straight to recording the answer. A
  // failed accept returns before that record is made, so the offer stays unanswered.
  if (accept)
    if (auto changed = change_start_with_windows(app, true); !changed)
      return std::unexpected(changed.error().chain());
  core::persist_start_with_windows_answer(core::startup_ports(app.ports));
  return {};
}

Result<> persist_selection(core::AppController& app, const core::ShellSelection& selection) {
  return core::persist_selection(app.state_files(), selection);
}

Result<> persist_activity_columns(core::AppController& app, core::ActivityColumns columns) {
  return core::persist_activity_columns(app.state_files(), std::move(columns));
}

// ---- Rules and rule targets.

ReplyOutcome<std::uint32_t> add_group_from_choice(core::AppController& app,
                                                  const GroupChoice& choice) {
  return core::add_group(app, choice.match_type, choice.path, choice.service_name,
                         choice.packaged_app, choice.name);
}

ReplyOutcome<void> save_rule_from_payload(core::AppController& app,
                                          const SaveRulePayload& payload) {
  // Parsed before core is called, so a bad interface is refused with nothing changed.
  const auto luid = parse_luid_text(payload.luid);
  if (!luid) return std::unexpected(std::string(kInvalidInterface));
  return core::save_rule(app, {.group_id = payload.group_id,
                               .edit_rule_id = payload.edit_rule_id,
                               .addresses = payload.addresses,
                               .name = payload.name,
                               .luid = *luid,
                               .enabled = payload.enabled});
}

PageEffect handle_derive_name(core::AppController& app, RequestId id, RawPayload payload) {
  if (!id) return effect::None{};
  auto args = decode<DerivePath>(payload);
  if (!args) return decode_failure(*id, args.error());
  // The enum value picks the name: value 0 gives "appPath", value 2 gives "service".
  const auto name = core::derive_picked_path_name(
      app.facts.exe_facts, args->path, kMatchKindNames[static_cast<int>(args->match_type)]);
  // The builder writes the envelope and calls the lambda to append the result, which must
  // therefore be one complete JSON value, here an object with a single name.
  return reply(build_result_reply_text(*id, [&](std::string& out) {
    out += '{';
    json::write::key(out, "name", true);
    json::write::text(out, name);
    out += '}';
  }));
}

PageEffect handle_validate_group(core::AppController& app, RequestId id, RawPayload payload) {
  if (!id) return effect::None{};
  auto choice = decode<GroupChoice>(payload);
  if (!choice) return decode_failure(*id, choice.error());
  // Only checks the choice and reports; creating the group is left to add_group_from_choice, which
  // takes the same fields plus a name.
  const auto check =
      core::validate_group_choice(app.target_context(), choice->match_type, choice->path,
                                  choice->service_name, choice->packaged_app);
  return reply(build_record_reply_text(*id, check, &core::append_group_choice_check));
}

PageEffect handle_evaluate_rule(core::AppController& app, RequestId id, RawPayload payload) {
  if (!id) return effect::None{};
  auto args = decode<EvaluateArgs>(payload);
  if (!args) return decode_failure(*id, args.error());
  // An absent target and one that does not parse both become none, so the addresses are still
  // evaluated instead of the request failing.
  const auto target = args->edit_target ? parse_luid_text(*args->edit_target) : std::nullopt;
  // Works on the addresses as typed, against the known network and the current rules. The group
  // and edited rule ids are passed so that the evaluation knows which rule the text belongs to.
  const auto evaluation = core::evaluate_address_rule(*app.known_network, *app.rules_config,
                                                      {.text = args->addresses,
                                                       .group_id = args->group_id,
                                                       .edited_rule_id = args->edit_rule_id,
                                                       .edit_target = target});
  return reply(build_record_reply_text(*id, evaluation, &core::append_address_evaluation));
}

PageEffect handle_list_services(core::AppController& app, RequestId id) {
  if (!id) return effect::None{};
  const auto services = core::list_windows_services(app.target_context());
  return reply(build_result_reply_text(*id, [&](std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < services.size(); ++i) {
      // The comma goes before every element but the first: two services give [a,b], and none gives
      // [], which is still valid JSON.
      if (i) out += ',';
      core::append_service_choice(out, core::service_choice_of(services[i]));
    }
    out += ']';
  }));
}

// ---- Help and terms.

PageEffect handle_get_terms(RequestId id) {
  if (!id) return effect::None{};
  return reply(build_record_reply_text(*id, core::build_terms_view(), &core::append_terms_view));
}

namespace {
// Gathers what both help requests need from the services. Build it for the call at hand and do not
// store it.
feedback::HelpContext help_context(PageServices& services) {
  return {services.updates, services.app.ports.shell, services.support_email};
}
}  // namespace

PageEffect handle_get_help(PageServices& services, RequestId id) {
  if (!id) return effect::None{};
  auto context = help_context(services);
  const auto text = feedback::serialize_help_info(feedback::help_info(context));
  // The text is already serialized JSON, so it is appended raw; writing it as a string would quote
  // it a second time.
  return reply(build_result_reply_text(*id, [&](std::string& out) { out += text; }));
}

PageEffect handle_open_help_link(PageServices& services, RequestId id, RawPayload payload) {
  if (!id) return effect::None{};
  auto args = decode<HelpLinkPayload>(payload);
  if (!args) return decode_failure(*id, args.error());
  auto context = help_context(services);
  // The link is opened first and the outcome is then serialized, so the page gets a result to show
  // for the attempt.
  const auto text =
      feedback::serialize_help_link_result(feedback::open_help_link(context, args->link));
  return reply(build_result_reply_text(*id, [&](std::string& out) { out += text; }));
}

// ---- Feedback.

PageEffect handle_get_feedback_badge(core::AppController& app, RequestId id) {
  if (!id) return effect::None{};
  const bool visible = core::feedback_badge_visible(app.state_files());
  return reply(
      build_result_reply_text(*id, [&](std::string& out) { json::write::boolean(out, visible); }));
}

std::vector<feedback::AttachmentPart> build_feedback_form(core::AppController& app) {
  auto attachment = feedback::collect_feedback_attachment(app);
  // Replaces the entries of the previous build, so one form's content at a time can be sent.
  app.feedback_entries = std::move(attachment.entries);
  // Marks the new build and must change whenever the entries do. If a form was shown with token 4
  // and another is built, the token is 5 and a report naming 4 is refused.
  ++app.feedback_form_token;
  return std::move(attachment.parts);
}

PageEffect build_feedback_form_reply(PageServices& services, RequestId id,
                                     std::vector<feedback::AttachmentPart> previews) {
  // The entries and the token were renewed by the build before this point, so a message without an
  // id still makes an earlier form stale.
  if (!id) return effect::None{};
  auto form = feedback::assemble_feedback_form({services.updates, services.os_version},
                                               std::move(previews));
  // The page sends this number back with its report, which is how prepare_feedback_request
  // recognises the build.
  form.token = services.app.feedback_form_token;
  return reply(build_record_reply_text(*id, form, &feedback::append_feedback_form));
}

std::expected<feedback::FeedbackSubmission, std::string> prepare_feedback_request(
    PageServices& services, RawPayload payload) {
  auto request = decode<FeedbackRequest>(payload);
  if (!request) return std::unexpected(describe_payload_error(request.error()));
  // Only the parts of the build the user saw: a newer build may hold other text.
  if (request->token && *request->token != services.app.feedback_form_token)
    return std::unexpected(std::string(kStaleFeedbackForm));
  // Past the check above, a given token is the current one, so the kept entries are those the user
  // saw. Without a token the ticked parts are ignored and no attachment is made.
  auto attachment = request->token ? feedback::chosen_attachment(services.app.feedback_entries,
                                                                 request->include_parts)
                                   : std::nullopt;
  // Gathered at the time of sending, not taken from the form build, so the token does not cover
  // them.
  auto details = feedback::gather_feedback_details({services.updates, services.os_version});
  return feedback::validate_feedback_form(*request, std::move(details), std::move(attachment));
}

// ---- Service control.

namespace {
// Shared by the UI thread and the service threads, hence atomic. It is raised before a thread is
// launched and lowered when its work is over or the launch failed.
std::atomic<std::size_t> service_control_threads{0};
}  // namespace

// Zero is what an owner of the ports waits for; the value is a snapshot, and a later
// serviceControl can raise it again.
std::size_t service_control_threads_running() { return service_control_threads.load(); }

void service_control_thread_main(const core::ServicePorts& ports, ServiceAction action) {
  // Starts out as success, so the log line at the end appears only when a step below has put an
  // error in it.
  Result<> done;
  switch (action) {
    case ServiceAction::Start:
      done = core::start_service(ports);
      break;
    case ServiceAction::Stop:
      done = core::stop_service(ports);
      break;
    case ServiceAction::Restart:
      // A service that did not stop is not sent a start.
      done = core::stop_service(ports);
      // After a failed stop, done keeps that error and it is what gets logged; otherwise it takes
      // the result of the start.
      if (done) done = core::start_service(ports);
      break;
  }
  if (!done) log::error(kHandlersTarget, "Service control failed: {}", done.error().chain());
}

void handle_service_control(core::AppController& app, RawPayload payload) {
  auto control = decode<ServiceControl>(payload);
  if (!control) {
    // Logging is the only report, as a command has no reply; no thread is started and the counter
    // is untouched.
    log::warn(kHandlersTarget, "Ignoring malformed serviceControl: {}",
              describe_payload_error(control.error()));
    return;
  }
  // Counted here and not inside the thread: otherwise a reader could see zero between the launch
  // and the thread's first step and let the ports go too early.
  ++service_control_threads;
  try {
    // The closure holds its own ports and action, because this function returns while the detached
    // thread is still running and its locals are gone by then.
    std::thread([ports = app.service_ports(), action = control->action] {
      (void)core::run_guarded([&] { service_control_thread_main(ports, action); });
      // Comes after the guarded body, once the last use of the ports in the service calls is over.
      --service_control_threads;
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never ran, so its own decrement will not happen; without this one the count would
    // stay above zero and a wait for none would not end.
    --service_control_threads;
    // The page learns nothing either way; the status channel still shows the service as it is.
    log::error(kHandlersTarget, "Service control failed: could not start its thread: {}", e.what());
  }
}

}  // namespace pivane::command
