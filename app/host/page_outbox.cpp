/*
 * Passes worker replies to the UI thread through a locked queue and a separate wake-up. The text
 * is appended before the notifier is called, and one wake-up empties the whole queue, so a later
 * one may find nothing. As the wake-up carries no text, a surplus one repeats no reply.
 */
#include "app/host/page_outbox.hpp"

#include <iterator>

namespace pivane::host {

void PageOutbox::append(std::string text, TextReturn give_back) {
  std::lock_guard lock(mutex_);
  texts_.push_back({std::move(text), std::move(give_back)});
}

std::vector<PageOutbox::Queued> PageOutbox::take_queued() {
  std::lock_guard lock(mutex_);
  std::vector<Queued> out(std::make_move_iterator(texts_.begin()),
                          std::make_move_iterator(texts_.end()));
  // Moving out leaves emptied elements behind. They are cleared under the same lock, so no append
  // can fall in between and be lost.
  texts_.clear();
  return out;
}

std::vector<std::string> PageOutbox::take_all() {
  std::vector<std::string> out;
  // Each `give_back` is dropped here without being called.
  for (auto& queued : take_queued()) out.push_back(std::move(queued.text));
  return out;
}

bool PageOutbox::empty() const {
  std::lock_guard lock(mutex_);
  return texts_.empty();
}

void queue_page_message(PageOutbox& outbox, core::WindowNotifier& outbox_message,
                        std::string text) {
  outbox.append(std::move(text));
  outbox_message.notify();
}

PageQueue page_queue(std::shared_ptr<PageOutbox> outbox,
                     std::shared_ptr<core::WindowNotifier> outbox_message) {
  // The closure shares ownership of both, so a worker that finishes late still has an outbox to
  // write to.
  return [outbox = std::move(outbox), notifier = std::move(outbox_message)](std::string text) {
    queue_page_message(*outbox, *notifier, std::move(text));
  };
}

ReturningPageQueue returning_page_queue(std::shared_ptr<PageOutbox> outbox,
                                        std::shared_ptr<core::WindowNotifier> outbox_message) {
  return [outbox = std::move(outbox), notifier = std::move(outbox_message)](std::string text,
                                                                            TextReturn give_back) {
    outbox->append(std::move(text), std::move(give_back));
    notifier->notify();
  };
}

void post_queued_replies(PageOutbox& outbox, bool view_active,
                         const std::function<void(std::string, TextReturn)>& post) {
  // Tested before the outbox is emptied; texts taken first would be lost with no view to post them
  // to.
  if (!view_active) return;
  // The lock is released before posting: a worker may queue the next reply meanwhile.
  for (auto& queued : outbox.take_queued()) {
    post(std::move(queued.text), std::move(queued.give_back));
  }
}

}  // namespace pivane::host
