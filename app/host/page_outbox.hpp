// The replies that workers finish for the page, queued in order until the UI thread posts
// them. A reply waits while the page cannot take it (the view suspended in the notification
// area, or not there yet), so that a request that ends meanwhile is still answered once the
// window is shown; pushes need no such care, showing the window pushes every channel again.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/window_notifier.hpp"
#include "app/host/workers.hpp"

namespace pivane::host {

class PageOutbox {
 public:
  // `give_back`, if any, takes the text once it is posted.
  void append(std::string text, TextReturn give_back = {});
  struct Queued {
    std::string text;
    TextReturn give_back;
  };
  // Every text, oldest first, leaving none.
  std::vector<Queued> take_queued();
  std::vector<std::string> take_all();
  bool empty() const;

 private:
  mutable std::mutex mutex_;  // held only to append one text or to take them all
  std::deque<Queued> texts_;
};

// Any thread: appends the text, then wakes the UI thread (WM_APP+5). A wake-up that does not
// arrive leaves the text for the next one.
void queue_page_message(PageOutbox& outbox, core::WindowNotifier& outbox_message, std::string text);

// The queue a worker answers through.
PageQueue page_queue(std::shared_ptr<PageOutbox> outbox,
                     std::shared_ptr<core::WindowNotifier> outbox_message);
// The same for a worker that writes its next text over the last one posted.
ReturningPageQueue returning_page_queue(std::shared_ptr<PageOutbox> outbox,
                                        std::shared_ptr<core::WindowNotifier> outbox_message);

// The UI thread on WM_APP+5: while the view is active, hands every queued text in order to
// `post`, with the return it came with (empty for none) for once the view is done with it;
// otherwise leaves them queued. Showing the window therefore posts WM_APP+5 after resuming the
// view, so what waited goes out then.
void post_queued_replies(PageOutbox& outbox, bool view_active,
                         const std::function<void(std::string, TextReturn)>& post);

}  // namespace pivane::host
