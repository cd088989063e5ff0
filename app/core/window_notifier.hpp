// How a worker thread wakes the UI thread: it posts one window message, and the UI thread
// later builds its views from whatever state is current then, so several notifications may
// fold into one refresh.
#pragma once

namespace pivane::core {

class WindowNotifier {
 public:
  virtual ~WindowNotifier() = default;
  // Posts the notifier's message; never blocks and never fails the caller.
  virtual void notify() = 0;
};

}  // namespace pivane::core
