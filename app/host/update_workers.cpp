#include "app/host/update_workers.hpp"

#include <exception>
#include <string>

#include "app/updates/update_actions.hpp"

namespace pivane::host {
namespace {

std::string check_reply(updates::UpdateContext& updates, std::uint64_t id) {
  const updates::UpdateStatus status = updates::run_update_check(updates);
  std::string result;
  try {
    result = updates::serialize_update_status(status);
  } catch (const std::exception& e) {
    return worker_failure_reply(id, e.what());
  }
  return worker_reply(id, result);
}

}  // namespace

std::string build_update_reply(std::uint64_t id, const Result<>& outcome) {
  return outcome ? worker_reply(id, "null") : worker_failure_reply(id, outcome.error().message());
}

void update_thread_main(const UpdateWorkers& workers, std::uint64_t id, UpdateJob job) {
  switch (job) {
    case UpdateJob::ChannelChanged:
      // The page shows the new channel's state before its check answers.
      workers.update_changed->notify();
      [[fallthrough]];
    case UpdateJob::Check:
      workers.queue(check_reply(workers.updates, id));
      workers.update_changed->notify();
      return;
    case UpdateJob::Download: {
      const auto& progress = workers.update_changed;
      auto downloaded = updates::download_update(workers.updates, workers.download,
                                                 [&progress] { progress->notify(); });
      workers.queue(build_update_reply(id, downloaded));
      workers.update_changed->notify();
      return;
    }
    case UpdateJob::Install: {
      auto started = updates::install_offered_update(workers.updates, workers.download);
      workers.queue(build_update_reply(id, started));
      (started ? workers.installer_started : workers.update_changed)->notify();
      return;
    }
  }
}

Result<> start_update(const UpdateWorkers& workers, std::uint64_t id, UpdateJob job) {
  return start_worker(workers.threads, "pivane-update", "failed to spawn update thread",
                      [workers, id, job] { update_thread_main(workers, id, job); });
}

void feedback_thread_main(const feedback::FeedbackSender& sender, std::uint64_t id,
                          const feedback::FeedbackSubmission& submission, const PageQueue& queue) {
  auto sent = feedback::send_feedback(sender, submission);
  queue(sent ? worker_reply(id, "null") : worker_failure_reply(id, sent.error()));
}

Result<> start_feedback(platform::Threads& threads, feedback::FeedbackSender sender,
                        std::uint64_t id, feedback::FeedbackSubmission submission,
                        PageQueue queue) {
  return start_worker(
      threads, "pivane-feedback", "failed to spawn feedback thread",
      [sender = std::move(sender), id, submission = std::move(submission),
       queue = std::move(queue)] { feedback_thread_main(sender, id, submission, queue); });
}

Result<> start_update_check(platform::Threads& threads, updates::UpdateContext& updates,
                            std::shared_ptr<core::WindowNotifier> update_changed) {
  return start_worker(threads, "pivane-update-check", "failed to spawn update-check thread",
                      [&updates, notifier = std::move(update_changed)] {
                        updates::run_update_check_loop(updates, *notifier);
                      });
}

}  // namespace pivane::host
