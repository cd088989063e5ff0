// A file of the sim root that adapters read on hot paths (machine.json at every process open
// and app id, the service database at every callout filter), parsed again only when it
// changed, so that edits are still seen at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pivane::platform::sim {

// Whether a file changed since it was last read, from its metadata: device, inode, size and
// both time stamps. Two writes within one tick of the file system's clock can leave all of
// them alike, so while the file's modification time is that recent its text is compared as
// well. Not thread-safe: the owner holds a lock.
class FileChangeCheck {
 public:
  // The file's text when it differs from the last text answered (or none was); nullopt when
  // it is unchanged. An error for a file that is missing or not a regular file, or cannot be
  // read; the next call reads it again.
  [[nodiscard]] Result<std::optional<std::string>> read_if_changed(
      const std::filesystem::path& file);
  // The next call answers the text again (its last text was refused).
  void forget();

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_;
  // Kept while the stamp is too recent to tell a change by itself.
  std::optional<std::string> recent_text_;
};

// The parsed value of a file, shared by the callers until the file changes. A file that
// cannot be read or parsed is an error, and is read again at the next call.
template <class T>
class CachedFile {
 public:
  using Parse = std::function<Result<T>(std::string_view text)>;
  CachedFile(std::filesystem::path file, Parse parse)
      : file_(std::move(file)), parse_(std::move(parse)) {}

  [[nodiscard]] Result<std::shared_ptr<const T>> get() {
    std::lock_guard lock(mutex_);
    auto text = check_.read_if_changed(file_);
    if (!text) {
      value_.reset();
      return fail(std::move(text.error()));
    }
    if (*text) {
      auto parsed = parse_(**text);
      if (!parsed) {
        check_.forget();
        value_.reset();
        return fail(std::move(parsed.error()));
      }
      value_ = std::make_shared<const T>(std::move(*parsed));
    }
    return value_;
  }
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  Parse parse_;
  std::mutex mutex_;
  FileChangeCheck check_;
  std::shared_ptr<const T> value_;
};

}  // namespace pivane::platform::sim
