/*
 * Answers a file's text only when it differs from the last one answered. A stat call settles the
 * usual case of an unchanged stamp; otherwise the file is opened, read whole and described by a
 * fresh stamp, with its text kept as well while that stamp is recent. Each failure forgets both,
 * so the next successful read answers the text even if it is the same as before.
 */
#include "platform/sim/cached_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

// Longer than any tick of the file system's clock (a jiffy, at most 10 ms).
constexpr std::int64_t kRecentNs = 50'000'000;

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool too_recent(std::int64_t modified_ns) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A write 30 ms ago gives 30,000,000, under the limit, so the text is kept; at 60 ms the stamp
  // alone is enough.
  return ns_of(now) - modified_ns < kRecentNs;  // a time ahead of the clock counts as recent
}

}  // namespace

Result<std::optional<std::string>> FileChangeCheck::read_if_changed(
    const std::filesystem::path& file) {
  const auto refuse = [&](std::string why) -> Result<std::optional<std::string>> {
    forget();
    return fail(fmt::format("{}: {}", file.string(), why));
  };
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return refuse(std::strerror(errno));
  const auto stamp_of = [](const struct stat& s) {
    return Stamp{s.st_dev, s.st_ino, s.st_size, ns_of(s.st_mtim), ns_of(s.st_ctim)};
  };
  if (stamp_ && *stamp_ == stamp_of(st) && !recent_text_) return std::nullopt;

  // The text and the stamp come from one descriptor, so they belong together.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  // O_NONBLOCK lets the open of a FIFO return without a writer, so such a path reaches this
  // refusal instead of hanging.
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const Stamp stamp = stamp_of(st);
  const bool recent = too_recent(stamp.modified_ns);
  const bool same = stamp_ && *stamp_ == stamp && recent_text_ && *recent_text_ == text;
  stamp_ = stamp;
  if (same) {
    // Once the unchanged file has aged past the limit, later calls can stop at the stat.
    if (!recent) recent_text_.reset();
    return std::nullopt;
  }
  recent_text_ = recent ? std::optional<std::string>(text) : std::nullopt;
  return std::optional<std::string>(std::move(text));
}

void FileChangeCheck::forget() {
  stamp_.reset();
  recent_text_.reset();
}

}  // namespace pivane::platform::sim
