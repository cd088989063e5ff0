#include "common/kept_copy.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"

namespace pivane {

Result<> copy_durably(platform::Files& files, const std::string& from, const std::string& to) {
  if (auto copied = files.copy(from, to); !copied) return copied;
  if (auto folder = winpath::parent(to))
    if (auto flushed = files.flush_folder(*folder); !flushed) return flushed;
  return {};
}

Result<std::string> keep_copy(platform::Files& files, const platform::Clock& clock,
                              const std::string& path) {
  CivilTime t = clock.to_local(clock.now());
  std::string base = fmt::format("{}.bad-{:04}{:02}{:02}-{:02}{:02}{:02}", path, t.year, t.month,
                                 t.day, t.hour, t.minute, t.second);
  std::string candidate = base;
  for (int n = 2; files.stat(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  if (auto copied = copy_durably(files, path, candidate); !copied)
    return fail(copied.error().without_context());
  return candidate;
}

Result<std::optional<std::string>> keep_unreadable(
    platform::Files& files, const platform::Clock& clock, const std::string& path,
    std::uint64_t max_bytes, const std::function<bool(std::string_view)>& reads) {
  auto old = files.read(path, max_bytes);
  if (!old || reads(*old)) return std::nullopt;
  auto kept = keep_copy(files, clock, path);
  if (!kept)
    return fail(std::move(kept.error()).context(fmt::format("keeping the unreadable {}", path)));
  return std::optional<std::string>(std::move(*kept));
}

}  // namespace pivane
