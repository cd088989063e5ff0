// One owner for a file descriptor of the sim adapters: closed when the owner goes.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string_view>
#include <utility>

namespace pivane::platform::sim {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes every byte, retrying short and interrupted writes; 0 or the errno of the failure.
inline int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes the pieces one after another as write_all does, many to a call: a large document
// goes out from where its parts are kept, with no copy of the whole.
inline int write_all(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t kBatch = 1024;  // the most iovecs one call takes
  std::array<iovec, kBatch> iov;
  std::size_t next = 0;    // the first piece not written whole
  std::size_t offset = 0;  // how much of it is written
  while (next < pieces.size()) {
    const std::size_t count = std::min(kBatch, pieces.size() - next);
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view piece = pieces[next + i];
      if (i == 0) piece.remove_prefix(offset);
      iov[i] = {const_cast<char*>(piece.data()), piece.size()};
      wanted += piece.size();
    }
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 && wanted > 0) return EIO;
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && (left > 0 || pieces[next].size() == offset)) {
      const std::size_t rest = pieces[next].size() - offset;
      if (left < rest) {
        offset += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        offset = 0;
      }
    }
  }
  return 0;
}

}  // namespace pivane::platform::sim
