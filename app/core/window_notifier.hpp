// How a worker thread wakes the UI thread: it posts one window message, and the UI thread
// later builds its views from whatever state is current then, so several notifications may
// fold into one refresh.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace pivane::core {

class WindowNotifier {
 public:
  virtual ~WindowNotifier() = default;
  // Posts the notifier's message; never blocks and never fails the caller.
  virtual void notify() = 0;
};

// Folds notifications with a pending flag: only the first since the UI thread last took the
// flag posts. The UI thread takes it before it refreshes, so a notification made during the
// refresh posts again and nothing is missed. A failed post clears the flag for the next try.
class FoldingNotifier final : public WindowNotifier {
 public:
  // `post` posts the message and says whether it was queued.
  explicit FoldingNotifier(std::function<bool()> post) : post_(std::move(post)) {}
  void notify() override {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    if (!post_()) pending_.store(false, std::memory_order_release);
  }
  // UI thread: whether a notification was pending, which is cleared.
  bool take() { return pending_.exchange(false, std::memory_order_acq_rel); }

 private:
  std::function<bool()> post_;
  std::atomic<bool> pending_{false};
};

}  // namespace pivane::core
