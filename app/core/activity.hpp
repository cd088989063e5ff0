// The activity subscription's side: the latest activity snapshot the service sent, and the
// one the views show, brought up to date only when it really changed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "app/core/subscription.hpp"
#include "app/core/window_notifier.hpp"
#include "common/pipe_records.hpp"

namespace pivane::core {

inline constexpr std::string_view kActivityPipe = R"(\\.\pipe\pivane-service-activity)";
inline constexpr std::string_view kActivityLabel = "service activity";

using SharedActivity = std::shared_ptr<const records::ActivitySnapshot>;

class ActivityFeed {
 public:
  ActivityFeed();

  // The activity line handler's store: the snapshot becomes the latest (the previous one is
  // released).
  void set_latest(records::ActivitySnapshot snapshot);

  // UI thread only. Brings the view's snapshot up to date with the latest and returns it
  // when it changed; an equal snapshot sent again keeps the older object.
  SharedActivity take_changed_activity();
  // UI thread only.
  const SharedActivity& in_view() const { return in_view_; }

 private:
  std::mutex mutex_;  // over latest_, held only to read or replace it
  SharedActivity latest_;
  SharedActivity in_view_;
};

// Every good line is stored, then the notifier posts, even for a line equal to the last.
void handle_activity_line(ActivityFeed& feed, WindowNotifier& notifier,
                          records::ActivitySnapshot snapshot);

struct StartedActivity {
  std::shared_ptr<ActivityFeed> feed;
  Subscription subscription;  // the app detaches it
};

// Creates the feed and starts the activity subscription, which has no disconnect handler:
// after a disconnect the feed keeps the last snapshot.
StartedActivity subscribe_activity(std::shared_ptr<WindowNotifier> notifier, PipePorts ports,
                                   std::chrono::milliseconds retry_period = kRetryPeriod);

}  // namespace pivane::core
