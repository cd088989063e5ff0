#include "app/host/activity_writer.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "app/command/page_envelopes.hpp"

namespace pivane::host {

struct ActivityWriter::State {
  State(core::RuleTargetFacts f, ReturningPageQueue q) : facts(f), queue(std::move(q)) {}
  const core::RuleTargetFacts facts;
  const ReturningPageQueue queue;
  std::mutex mutex;  // over waiting, running and spare
  std::optional<core::ActivityInputs> waiting;
  bool running = false;
  // A posted text that came back, to write the next one over.
  std::string spare;
};

namespace {

// A text is kept only while it is not much larger than what it held: once the store shrinks,
// the memory of its largest push goes back.
constexpr std::size_t kSpareSlack = std::size_t{1} << 20;

TextReturn give_back_to(const std::shared_ptr<ActivityWriter::State>& state) {
  return [weak = std::weak_ptr(state)](std::string text) {
    const auto kept = weak.lock();
    if (!kept || text.capacity() > 2 * text.size() + kSpareSlack) return;
    std::lock_guard lock(kept->mutex);
    // The one let go is freed after the lock.
    if (text.capacity() > kept->spare.capacity()) std::swap(kept->spare, text);
  };
}

// Writes what waits until nothing does; only this thread clears `running`, under the lock,
// so a later write() either finds it set and leaves its inputs, or starts the next worker.
void write_waiting_activity(const std::shared_ptr<ActivityWriter::State>& state) {
  for (;;) {
    core::ActivityInputs inputs;
    std::string text;
    {
      std::lock_guard lock(state->mutex);
      if (!state->waiting) {
        state->running = false;
        return;
      }
      inputs = std::move(*state->waiting);
      state->waiting.reset();
      text = std::exchange(state->spare, {});
    }
    command::rewrite_push_text(text, command::kActivityChannel, [&](std::string& out) {
      core::append_activity_page(out, inputs, state->facts);
    });
    if (!text.empty()) state->queue(std::move(text), give_back_to(state));
  }
}

}  // namespace

ActivityWriter::ActivityWriter(platform::Threads& threads, core::RuleTargetFacts facts,
                               ReturningPageQueue queue)
    : threads_(threads), state_(std::make_shared<State>(facts, std::move(queue))) {}

void ActivityWriter::write(core::ActivityInputs inputs) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting = std::move(inputs);
    if (state_->running) return;
    state_->running = true;
  }
  spawned_or_panic(start_worker(threads_, "pivane-activity-writer",
                                "failed to spawn the activity writer",
                                [state = state_] { write_waiting_activity(state); }));
}

void ActivityWriter::drop_spare() {
  std::string dropped;
  std::lock_guard lock(state_->mutex);
  dropped = std::exchange(state_->spare, {});
}

}  // namespace pivane::host
