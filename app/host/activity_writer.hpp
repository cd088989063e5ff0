// The activity channel's push text, written on a worker: at 200,000 entries writing it takes
// seconds, which the UI thread would spend frozen. The UI thread gathers the inputs (copies,
// quick), the worker writes the text and hands it to the page outbox.
#pragma once

#include <memory>

#include "app/core/view_model/activity_view.hpp"
#include "app/host/workers.hpp"
#include "platform/threads.hpp"

namespace pivane::host {

class ActivityWriter {
 public:
  // `facts` outlive the writer's worker (the program's); `queue` is the page outbox's, and
  // gives each text back once it is posted.
  ActivityWriter(platform::Threads& threads, core::RuleTargetFacts facts, ReturningPageQueue queue);

  // UI thread. One text is written at a time, and the texts reach the queue in the order
  // their inputs were gathered. Inputs given while one is written wait, and later ones
  // replace them: every push carries the channel's whole value, so only the newest counts.
  // The next text is written over one that came back, in the memory the last push took.
  void write(core::ActivityInputs inputs);

  // Lets go of a text kept to be written over (the window hidden, no push is written).
  void drop_spare();

  struct State;

 private:
  platform::Threads& threads_;
  std::shared_ptr<State> state_;
};

}  // namespace pivane::host
