// The process-wide state of the installer download: the version it belongs to, the
// transfer that owns it, and whether that transfer is running, verified or failed. The
// update workers write it; the UI thread reads it as progress for the "update" push.
//
// Every whole replacement starts a new transfer with its own id, and a phase is accepted
// only from the transfer that owns the state: a transfer left behind by a newer one, even
// of the same version, can no longer mark the state ready or failed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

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

inline constexpr std::string_view kStateUnavailable = "The update state is unavailable.";

class DownloadState {
 public:
  // Unless a transfer of `version` is running or done, the state becomes a new transfer of
  // it, Downloading {0, no total}, and its id is returned; none means nothing changed. A
  // broken state refuses with kStateUnavailable.
  [[nodiscard]] Result<std::optional<TransferId>> begin(std::string_view version);

  // A request that failed before it could start: unless a transfer of `version` is running
  // or done, the state becomes Failed with `message` for that version, owned by no
  // transfer. A broken state refuses with kStateUnavailable.
  [[nodiscard]] Result<> fail_request(std::string_view version, std::string message);

  // Replaces the phase when `transfer` still owns the state; otherwise the phase is
  // dropped (an installer inside it released) and false returned.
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
  };
  // Whether the state belongs to `version` and its transfer is running or done.
  bool under_way(std::string_view version) const;
  // Runs `change` under the lock; a change that throws half-way leaves the state broken
  // for good, as nothing can tell what it had written.
  template <class F>
  Result<> change(std::unique_lock<std::mutex>& lock, F&& change);

  mutable std::mutex mutex_;
  std::optional<Current> current_;
  bool broken_ = false;
  TransferId last_transfer_ = 0;
};

}  // namespace pivane::updates
