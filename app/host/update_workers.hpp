// The workers of the page's update and feedback requests, and the thread that checks for
// updates all the time the app runs. Each answers through the page outbox; the update ones
// also wake the UI thread to push the update state (WM_APP+8), or to close the app once an
// installer has started (WM_APP+9).
#pragma once

#include <cstdint>
#include <memory>

#include "app/core/window_notifier.hpp"
#include "app/feedback/send.hpp"
#include "app/host/workers.hpp"
#include "app/updates/download.hpp"
#include "app/updates/update_check.hpp"
#include "common/error.hpp"
#include "platform/threads.hpp"

namespace pivane::host {

// What the page asked of the updates (the dispatcher's update action, one for one).
enum class UpdateJob { Check, ChannelChanged, Download, Install };

// The shared update state and the ways back to the UI thread; everything the workers reach
// lives as long as the program.
struct UpdateWorkers {
  platform::Threads& threads;
  updates::UpdateContext& updates;
  updates::DownloadContext download;
  std::shared_ptr<core::WindowNotifier> update_changed;     // WM_APP+8
  std::shared_ptr<core::WindowNotifier> installer_started;  // WM_APP+9
  PageQueue queue;
};

// A download's or an install's reply: `result` null, or ok false with the error's sentence.
std::string build_update_reply(std::uint64_t id, const Result<>& outcome);

// "pivane-update".
void update_thread_main(const UpdateWorkers& workers, std::uint64_t id, UpdateJob job);
[[nodiscard]] Result<> start_update(const UpdateWorkers& workers, std::uint64_t id, UpdateJob job);

// "pivane-feedback": posts the submission and answers; nothing else.
void feedback_thread_main(const feedback::FeedbackSender& sender, std::uint64_t id,
                          const feedback::FeedbackSubmission& submission, const PageQueue& queue);
[[nodiscard]] Result<> start_feedback(platform::Threads& threads, feedback::FeedbackSender sender,
                                      std::uint64_t id, feedback::FeedbackSubmission submission,
                                      PageQueue queue);

// "pivane-update-check": checks at once and then every six hours for the life of the process,
// posting WM_APP+8 after each check.
[[nodiscard]] Result<> start_update_check(platform::Threads& threads,
                                          updates::UpdateContext& updates,
                                          std::shared_ptr<core::WindowNotifier> update_changed);

}  // namespace pivane::host
