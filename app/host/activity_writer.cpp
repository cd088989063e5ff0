#include "app/host/activity_writer.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "app/command/page_envelopes.hpp"

namespace pivane::host {

struct ActivityWriter::State {
  State(core::RuleTargetFacts f, PageQueue q) : facts(f), queue(std::move(q)) {}
  const core::RuleTargetFacts facts;
  const PageQueue queue;
  std::mutex mutex;  // over waiting and running
  std::optional<core::ActivityInputs> waiting;
  bool running = false;
};

namespace {

// Writes what waits until nothing does; only this thread clears `running`, under the lock,
// so a later write() either finds it set and leaves its inputs, or starts the next worker.
void write_waiting_activity(ActivityWriter::State& state) {
  for (;;) {
    core::ActivityInputs inputs;
    {
      std::lock_guard lock(state.mutex);
      if (!state.waiting) {
        state.running = false;
        return;
      }
      inputs = std::move(*state.waiting);
      state.waiting.reset();
    }
    std::string text = command::build_written_push_text(
        command::kActivityChannel,
        [&](std::string& out) { core::append_activity_page(out, inputs, state.facts); });
    if (!text.empty()) state.queue(std::move(text));
  }
}

}  // namespace

ActivityWriter::ActivityWriter(platform::Threads& threads, core::RuleTargetFacts facts,
                               PageQueue queue)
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
                                [state = state_] { write_waiting_activity(*state); }));
}

}  // namespace pivane::host
