#include "app/core/activity.hpp"

#include <utility>

#include "app/core/pipe_lines.hpp"

namespace pivane::core {

// Two distinct empty snapshots: the first line that is still empty is no change, by the
// contents, not by identity.
ActivityFeed::ActivityFeed()
    : latest_(std::make_shared<const records::ActivitySnapshot>()),
      in_view_(std::make_shared<const records::ActivitySnapshot>()) {}

void ActivityFeed::set_latest(records::ActivitySnapshot snapshot) {
  auto next = std::make_shared<const records::ActivitySnapshot>(std::move(snapshot));
  SharedActivity previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(latest_, std::move(next));
  }
  // A large snapshot is freed here, outside the lock, unless the view still holds it.
}

SharedActivity ActivityFeed::take_changed_activity() {
  SharedActivity latest;
  {
    std::lock_guard lock(mutex_);
    latest = latest_;
  }
  // Identity first: the contents are compared only for a new object.
  if (latest == in_view_) return nullptr;
  if (activity_records_equal(latest->records, in_view_->records) &&
      activity_entries_equal(latest->entries, in_view_->entries))
    return nullptr;
  in_view_ = latest;
  return latest;
}

void handle_activity_line(ActivityFeed& feed, WindowNotifier& notifier,
                          records::ActivitySnapshot snapshot) {
  feed.set_latest(std::move(snapshot));
  notifier.notify();
}

StartedActivity subscribe_activity(std::shared_ptr<WindowNotifier> notifier, PipePorts ports,
                                   std::chrono::milliseconds retry_period) {
  auto feed = std::make_shared<ActivityFeed>();
  SubscriptionSpec spec{
      .pipe_path = std::string(kActivityPipe),
      .label = std::string(kActivityLabel),
      .on_line = decoding_lines<records::ActivitySnapshot>(
          deserialize_activity_snapshot,
          [feed, notifier](records::ActivitySnapshot snapshot) {
            handle_activity_line(*feed, *notifier, std::move(snapshot));
          }),
      .retry_period = retry_period,
  };
  return StartedActivity{feed, Subscription(std::move(ports), std::move(spec))};
}

}  // namespace pivane::core
