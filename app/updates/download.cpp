#include "app/updates/download.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "app/updates/versions.hpp"
#include "common/winpath.hpp"

namespace pivane::updates {
namespace {

constexpr std::size_t kChunkBytes = 65'536;

constexpr std::string_view kDownloadFailed = "Could not download the update: ";
constexpr std::string_view kSaveFailed = "Could not save the update: ";
constexpr std::string_view kReopenFailed = "Could not open the downloaded update: ";
constexpr std::string_view kReadFailed = "Could not read the downloaded update: ";

// Keeps the verified installer open, read-only, for as long as the state holds it.
class HeldInstaller final : public HeldFile {
 public:
  explicit HeldInstaller(std::unique_ptr<platform::ReadOnlyFile> file) : file_(std::move(file)) {}

 private:
  std::unique_ptr<platform::ReadOnlyFile> file_;
};

std::string described(std::string_view prefix, const Error& error) {
  return fmt::format("{}{}", prefix, error.chain());
}

// The installer file a transfer writes; a newer request that revokes the hold closes it and
// removes what was written.
class InstallerHold final : public TransferHold {
 public:
  explicit InstallerHold(platform::Files& files) : files_(files) {}

  // Touched only inside use().
  std::unique_ptr<platform::OpenFile> file;
  std::string path;

 private:
  void release() override {
    file.reset();
    // One that will not go is emptied by the next transfer's create.
    if (!path.empty()) (void)files_.remove(path);
  }

  platform::Files& files_;
};

}  // namespace

Result<std::string> installer_sha256(platform::ReadOnlyFile& file) {
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::vector<char> buffer(kChunkBytes);
  auto read = platform::read_chunks(file, buffer, [&](std::string_view piece) {
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  });
  if (!read) return fail(std::move(read.error()));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&hash, digest.data());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

namespace {

// One transfer of the installer into its file, the state following it chunk by chunk.
class Transfer {
 public:
  Transfer(const DownloadContext& context, const InstallerSource& source, TransferId id,
           InstallerHold& hold, const DownloadNotifier& notify)
      : context_(context), source_(source), id_(id), hold_(hold), notify_(notify) {}

  // Steps up to the verified file and records the outcome in the state; the error is the
  // user's sentence. A transfer whose hold was revoked stops and succeeds: it no longer
  // owns the state, and the one that replaced it answers for the version.
  Result<> run() {
    platform::HttpsRequest request{.method = platform::HttpMethod::Get,
                                   .url = source_.url,
                                   .limits = {.connect_timeout = context_.limits.connect_timeout,
                                              .idle_timeout = context_.limits.idle}};
    request.on_head = [this](std::uint16_t status, const platform::HttpHeaders& headers) {
      return under_hold([&] { return start(status, headers); });
    };
    request.on_body = [this](std::string_view chunk) {
      return under_hold([&] { return take(chunk); });
    };
    auto response = context_.https.perform(request);
    Result<> outcome;
    if (!hold_.use([&] { outcome = conclude(response); })) return {};
    return outcome;
  }

 private:
  // `step` under the hold: Continue when it went on, Stop when it failed or the hold was
  // revoked.
  template <class Step>
  platform::BodyAction under_hold(Step&& step) {
    bool went_on = false;
    if (!hold_.use([&] { went_on = step(); })) return platform::BodyAction::Stop;
    return went_on ? platform::BodyAction::Continue : platform::BodyAction::Stop;
  }

  // Under the hold, after the transfer: the verified file, or the failure, into the state.
  Result<> conclude(const platform::HttpsResult& response) {
    auto verified = finish(response);
    if (!verified) {
      context_.state.set(id_, Failed{.message = verified.error().message()});
      return verified;
    }
    context_.state.set(id_, Ready{.installer = installer()});
    return {};
  }

  Result<> finish(const platform::HttpsResult& response) {
    // A failure of our own stopped the transfer; it is the one to tell.
    if (failure_) return fail(std::move(*failure_));
    if (!response) return fail(fmt::format("{}{}", kDownloadFailed, response.error().description));
    // An empty body never reached the head callback.
    if (!hold_.file && !start(response->status, response->headers))
      return fail(std::move(*failure_));
    hold_.file.reset();
    return verify();
  }

  // The verified installer, once verify() succeeded.
  SharedInstaller installer() {
    return std::make_shared<const DownloadedInstaller>(DownloadedInstaller{
        .path = hold_.path, .file = std::make_unique<HeldInstaller>(std::move(held_))});
  }

  bool failed(std::string text) {
    failure_ = Error(std::move(text));
    return false;
  }

  // The reply's head: the status, the size, and the file the body goes to.
  bool start(std::uint16_t status, const platform::HttpHeaders& headers) {
    if (status >= 400)
      return failed(
          fmt::format("{}the server answered with HTTP status {}", kDownloadFailed, status));
    total_ = headers.content_length();
    auto folder = context_.files.temporary_folder();
    if (!folder) return failed(described(kSaveFailed, folder.error()));
    auto name = installer_file_name(source_.version);
    if (!name) return failed(described(kSaveFailed, name.error()));
    const std::string path = winpath::join(*folder, *name);
    auto file = context_.files.create(path);
    if (!file) return failed(described(kSaveFailed, file.error()));
    hold_.path = path;
    hold_.file = std::move(*file);
    last_notified_ = context_.steady_clock.now();
    context_.state.set(id_, Downloading{.received = 0, .total = total_});
    return true;
  }

  bool take(std::string_view chunk) {
    std::uint64_t bound = context_.limits.max_bytes;
    for (const auto& announced : {total_, source_.announced_size})
      if (announced) bound = std::min(bound, *announced);
    if (received_ + chunk.size() > bound)
      return failed(fmt::format("{}the server sent more than {} bytes", kDownloadFailed, bound));
    if (auto written = hold_.file->write(chunk); !written)
      return failed(described(kSaveFailed, written.error()));
    received_ += chunk.size();
    context_.state.set(id_, Downloading{.received = received_, .total = total_});
    const auto now = context_.steady_clock.now();
    if (now - last_notified_ >= context_.limits.notify_interval) {
      last_notified_ = now;
      notify_();
    }
    return true;
  }

  // Reopens the written file so that nobody can change it, and checks its digest.
  Result<> verify() {
    auto held = context_.files.open_read_only(hold_.path);
    if (!held) return fail(described(kReopenFailed, held.error()));
    auto digest = installer_sha256(**held);
    if (!digest) return fail(described(kReadFailed, digest.error()));
    if (*digest != source_.sha256) {
      held->reset();
      // A file that will not go is left to the next download, which empties it.
      (void)context_.files.remove(hold_.path);
      return fail(std::string(kIntegrityFailed));
    }
    held_ = std::move(*held);
    return {};
  }

  const DownloadContext& context_;
  const InstallerSource& source_;
  TransferId id_;
  InstallerHold& hold_;
  const DownloadNotifier& notify_;
  std::unique_ptr<platform::ReadOnlyFile> held_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  platform::SteadyClock::time_point last_notified_{};
  std::optional<Error> failure_;
};

}  // namespace

Result<> download_installer(const DownloadContext& context, const InstallerSource& source,
                            const DownloadNotifier& notify) {
  auto hold = std::make_shared<InstallerHold>(context.files);
  auto begun = context.state.begin(source.version, hold);
  // A broken state cannot record a transfer: the request fails as one, rather than
  // "succeeding" without downloading anything.
  if (!begun) return fail(std::move(begun.error()));
  // Running or verified already: that transfer tells the page itself.
  if (!*begun) return {};
  const TransferId id = **begun;
  notify();

  Transfer transfer(context, source, id, *hold, notify);
  return transfer.run();
}

Result<> install_update(const DownloadContext& context,
                        const std::optional<std::string>& offered_version) {
  if (!offered_version) return fail(std::string(kNoOffer));
  auto installer = context.state.ready_installer(*offered_version);
  if (!installer) return fail(std::move(installer.error()));
  // The reference keeps the file held until the shell has it, whatever the state does
  // meanwhile.
  auto started =
      context.shell.run_as((*installer)->path, kInstallerParameters, platform::kShowNormal);
  if (!started) return fail(std::string(kInstallerNotStarted));
  return {};
}

}  // namespace pivane::updates
