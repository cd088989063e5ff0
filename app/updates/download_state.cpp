/*
 * Tracks the current update download under a mutex: its version, transfer id, phase and the hold
 * on its file. begin installs a new transfer, set lets only the transfer with the current id
 * change the phase, and snapshot and ready_installer read it back by version. Holds link from
 * newer to older, so a transfer that takes over from a stalled one revokes it before doing its own
 * work. An exception during a change marks the state broken, and reads and changes then stop
 * giving out its contents.
 */
#include "app/updates/download_state.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "app/updates/texts.hpp"
#include "common/json.hpp"

namespace pivane::updates {
namespace {

using json::EnumName;
constexpr std::array<EnumName<UpdatePhase>, 4> kPhases{{{UpdatePhase::Idle, "idle"},
                                                        {UpdatePhase::Downloading, "downloading"},
                                                        {UpdatePhase::Ready, "ready"},
                                                        {UpdatePhase::Failed, "failed"}}};

std::uint32_t percent_of(std::uint64_t received, std::uint64_t total) {
  // An empty total counts as complete and must not reach the division.
  if (total == 0) return 100;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates where received * 100 would overflow. Otherwise 199 of 200 gives 19900 / 200 = 99,
  // rounded down, and the cap below holds at 100 when more arrives than was announced.
  const std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / total, 100));
}

UpdateProgress progress_of(const DownloadPhase& phase) {
  if (const auto* d = std::get_if<Downloading>(&phase)) {
    if (!d->total)
      return {.phase = UpdatePhase::Downloading,
              .progress = fmt::format("{} downloaded", format_megabytes(d->received))};
    return {.phase = UpdatePhase::Downloading,
            .percent = percent_of(d->received, *d->total),
            .progress = fmt::format("{} of {}", format_megabytes(d->received),
                                    format_megabytes(*d->total))};
  }
  if (std::holds_alternative<Ready>(phase)) return {.phase = UpdatePhase::Ready};
  // Whatever is left is taken to be Failed; std::get throws if the variant holds another
  // alternative.
  return {.phase = UpdatePhase::Failed, .error = std::get<Failed>(phase).message};
}

// Failed is left out, so a version that failed can be requested again.
bool running_or_done(const DownloadPhase& phase) {
  return std::holds_alternative<Downloading>(phase) || std::holds_alternative<Ready>(phase);
}

}  // namespace

std::string_view update_phase_name(UpdatePhase phase) { return json::name_of(kPhases, phase); }

void TransferHold::revoke_replaced() {
  // Newer to older, the only order holds are ever locked in.
  if (replaced_) std::exchange(replaced_, nullptr)->revoke();
}

// The lock stays held while the callback runs, so revoke waits for a step in progress and release
// cannot run in the middle of it. False means the callback was not run.
bool TransferHold::use(const std::function<void()>& use) {
  std::lock_guard lock(mutex_);
  revoke_replaced();
  if (revoked_) return false;
  use();
  return true;
}

void TransferHold::revoke() {
  std::lock_guard lock(mutex_);
  revoke_replaced();
  // Keeps release to a single run, however often the hold is revoked.
  if (revoked_) return;
  revoked_ = true;
  release();
}

bool DownloadState::under_way(std::string_view version) const {
  return current_ && current_->version == version && running_or_done(current_->phase);
}

// Reads current_ without a test, so call it under the lock and after under_way has returned true.
// A Ready phase cannot stall.
bool DownloadState::stalled(platform::SteadyClock::time_point now) const {
  return std::holds_alternative<Downloading>(current_->phase) &&
         now - current_->moved >= kStalledAfter;
}

// Takes the caller's held lock and, on success, hands it back unlocked, so guarded members must
// not be touched afterwards. On failure the lock is still held.
template <class F>
Result<> DownloadState::change(std::unique_lock<std::mutex>& lock, F&& change) {
  if (broken_) return fail(std::string(kStateUnavailable));
  // What the change replaces is released after the lock, as it may close a file.
  std::optional<Current> replaced;
  try {
    change(replaced);
  } catch (const std::exception&) {
    broken_ = true;
    return fail(std::string(kStateUnavailable));
  }
  lock.unlock();
  return {};
}

Result<std::optional<TransferId>> DownloadState::begin(std::string_view version,
                                                       std::shared_ptr<TransferHold> hold) {
  const auto now = clock_.now();
  std::unique_lock lock(mutex_);
  std::optional<TransferId> started;
  std::shared_ptr<TransferHold> stalled_hold;
  auto changed = change(lock, [&](std::optional<Current>& replaced) {
    if (under_way(version)) {
      // Success with no id tells the caller to start nothing.
      if (!stalled(now)) return;
      stalled_hold = current_->hold;
    }
    // With last_transfer_ at 4 the new transfer gets 5, and a late set from transfer 4 is ignored.
    Current next{.version = std::string(version),
                 .transfer = last_transfer_ + 1,
                 .phase = Downloading{},
                 .moved = now,
                 .hold = hold};
    replaced = std::exchange(current_, std::move(next));
    started = ++last_transfer_;
    // Linked before anyone else can see the new hold, so that revoking it, from any
    // thread, revokes the stalled one first.
    if (hold) hold->replaced_ = std::exchange(stalled_hold, nullptr);
  });
  if (!changed) return fail(std::move(changed.error()));
  // The stalled transfer lets go of its file before this request's transfer starts.
  if (stalled_hold) stalled_hold->revoke();
  // An empty use is enough to revoke the stalled hold, because use revokes what it replaced first.
  // This must come after the state's lock is released: a transfer calls set from inside use, so
  // taking the two locks in the opposite order could deadlock.
  if (hold) (void)hold->use([] {});
  return started;
}

Result<> DownloadState::fail_request(std::string_view version, std::string message) {
  std::unique_lock lock(mutex_);
  return change(lock, [&](std::optional<Current>& replaced) {
    // A failed request does not disturb a download of the same version that is running or
    // verified.
    if (under_way(version)) return;
    // Owned by a transfer id no begin hands out, so no transfer can overwrite it.
    Current next{.version = std::string(version),
                 .transfer = ++last_transfer_,
                 .phase = Failed{std::move(message)}};
    replaced = std::exchange(current_, std::move(next));
  });
}

bool DownloadState::set(TransferId transfer, DownloadPhase phase) {
  const auto now = clock_.now();
  std::unique_lock lock(mutex_);
  bool accepted = false;
  // Receives the replaced phase so that it is destroyed after change has unlocked; a Ready phase
  // may hold the last reference to an open file.
  DownloadPhase old;
  auto changed = change(lock, [&](std::optional<Current>&) {
    // Compared by id and not by version, since a restarted download has the same version as the
    // stalled one.
    if (!current_ || current_->transfer != transfer) return;
    // Each progress report restarts the stall timer.
    if (std::holds_alternative<Downloading>(phase)) current_->moved = now;
    old = std::exchange(current_->phase, std::move(phase));
    accepted = true;
  });
  return changed && accepted;
}

UpdateProgress DownloadState::snapshot(const std::optional<std::string>& version) const {
  std::lock_guard lock(mutex_);
  if (broken_ || !version || !current_ || current_->version != *version) return {};
  return progress_of(current_->phase);
}

Result<SharedInstaller> DownloadState::ready_installer(std::string_view version) const {
  std::lock_guard lock(mutex_);
  if (broken_) return fail(std::string(kStateUnavailable));
  // The returned shared reference keeps the installer held even if the state moves on after the
  // lock is released.
  if (current_ && current_->version == version)
    if (const auto* ready = std::get_if<Ready>(&current_->phase)) return ready->installer;
  return fail("Download the update before installing it.");
}

}  // namespace pivane::updates
