// The process-wide state of the installer download: the version it belongs to, the
// transfer that owns it, and whether that transfer is running, verified or failed. The
// update workers write it; the UI thread reads it as progress for the "update" push.
//
// Every whole replacement starts a new transfer with its own id, and a phase is accepted
// only from the transfer that owns the state: a transfer left behind by a newer one, even
// of the same version, can no longer mark the state ready or failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "platform/clock.hpp"

namespace pivane::updates {

// The open handle that keeps the verified installer from being changed until it starts;
// the downloader supplies it, and destroying it closes the file.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
};

struct DownloadedInstaller {
  std::string path;
  std::unique_ptr<HeldFile> file;
};
// Shared by the state and an install in progress: the last one to let go closes the file.
using SharedInstaller = std::shared_ptr<const DownloadedInstaller>;

struct Downloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
struct Ready {
  SharedInstaller installer;
};
struct Failed {
  std::string message;
};
using DownloadPhase = std::variant<Downloading, Ready, Failed>;

enum class UpdatePhase { Idle, Downloading, Ready, Failed };
std::string_view update_phase_name(UpdatePhase phase);  // "idle", "downloading", ...

// The page's view of the state for one version.
struct UpdateProgress {
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::uint32_t> percent;
  std::optional<std::string> progress;
  std::optional<std::string> error;
  bool operator==(const UpdateProgress&) const = default;
};

using TransferId = std::uint64_t;

// A transfer that has taken in nothing for this long is stalled, and a new request for its
// version replaces it: longer than the pauses of a line that recovers by itself, well inside
// the minute after which the idle floor ends the transfer anyway.
inline constexpr std::chrono::seconds kStalledAfter{15};

// What a running transfer writes, shared with the state. A request that replaces the
// transfer once it has stalled revokes its hold before starting: the hold releases what was
// written, and the transfer's later uses do nothing. A hold revokes the one it replaced
// before any use of its own, so of the transfers of one file only the newest ever writes.
class TransferHold {
 public:
  virtual ~TransferHold() = default;
  // Runs `use` under the hold's lock unless the hold is revoked; false when it is.
  bool use(const std::function<void()>& use);
  // Waits for a use under way, then releases; later uses do nothing.
  void revoke();

 protected:
  // Called once, under the lock, when revoked.
  virtual void release() = 0;

 private:
  friend class DownloadState;
  void revoke_replaced();  // under the lock

  std::mutex mutex_;
  bool revoked_ = false;
  // Set by the state before the hold is shared with anyone.
  std::shared_ptr<TransferHold> replaced_;
};

inline constexpr std::string_view kStateUnavailable = "The update state is unavailable.";

class DownloadState {
 public:
  // Stalls are measured on `clock`.
  explicit DownloadState(const platform::SteadyClock& clock) : clock_(clock) {}

  // Unless a transfer of `version` is running or done, the state becomes a new transfer of
  // it, Downloading {0, no total}, holding `hold`, and its id is returned; none means
  // nothing changed. A running transfer of `version` that has stalled is replaced too, and
  // its hold revoked before this returns. `hold` is a new one, shared with nobody yet. A
  // broken state refuses with kStateUnavailable.
  [[nodiscard]] Result<std::optional<TransferId>> begin(
      std::string_view version, std::shared_ptr<TransferHold> hold = nullptr);

  // A request that failed before it could start: unless a transfer of `version` is running
  // or done, the state becomes Failed with `message` for that version, owned by no
  // transfer. A broken state refuses with kStateUnavailable.
  [[nodiscard]] Result<> fail_request(std::string_view version, std::string message);

  // Replaces the phase when `transfer` still owns the state; otherwise the phase is
  // dropped (an installer inside it released) and false returned. A Downloading phase
  // counts as progress against a stall.
  bool set(TransferId transfer, DownloadPhase phase);

  // Read under the lock; idle for no version, another version, an empty or broken state.
  UpdateProgress snapshot(const std::optional<std::string>& version) const;

  // The verified installer of `version`, for an install: kStateUnavailable when broken,
  // "Download the update before installing it." unless Ready for that version.
  [[nodiscard]] Result<SharedInstaller> ready_installer(std::string_view version) const;

 private:
  friend class DownloadStateAccess;  // tests break the state on purpose

  struct Current {
    std::string version;
    TransferId transfer = 0;
    DownloadPhase phase;
    // When the transfer began or last took in bytes.
    platform::SteadyClock::time_point moved{};
    std::shared_ptr<TransferHold> hold;
  };
  // Whether the state belongs to `version` and its transfer is running or done.
  bool under_way(std::string_view version) const;
  bool stalled(platform::SteadyClock::time_point now) const;
  // Runs `change` under the lock; a change that throws half-way leaves the state broken
  // for good, as nothing can tell what it had written.
  template <class F>
  Result<> change(std::unique_lock<std::mutex>& lock, F&& change);

  const platform::SteadyClock& clock_;
  mutable std::mutex mutex_;
  std::optional<Current> current_;
  bool broken_ = false;
  TransferId last_transfer_ = 0;
};

}  // namespace pivane::updates
