#include "common/kept_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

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
  // Past the highest number taken, so a name freed by a removed copy is not taken again and
  // the names keep the order the copies were made in. The bare name counts as 1.
  unsigned long highest = 0;
  if (auto folder = winpath::parent(base))
    if (auto listed = files.list(*folder)) {
      const std::string name(winpath::file_name(base));
      for (const auto& entry : *listed) {
        if (winpath::iequals(entry.name, name))
          highest = std::max(highest, 1ul);
        else if (winpath::starts_with_ci(entry.name, name + "-"))
          highest =
              std::max(highest, std::strtoul(entry.name.c_str() + name.size() + 1, nullptr, 10));
      }
    }
  std::string candidate = highest == 0 ? base : fmt::format("{}-{}", base, highest + 1);
  for (unsigned long n = std::max(highest + 2, 2ul); files.stat(candidate); ++n)
    candidate = fmt::format("{}-{}", base, n);
  if (auto copied = copy_durably(files, path, candidate); !copied)
    return fail(copied.error().without_context());
  return candidate;
}

namespace {

// The copies keep_copy made of `path`, oldest first: by the time in the name, then by the
// number after it (a copy without one came first).
std::vector<std::string> kept_copies(platform::Files& files, const std::string& path) {
  std::vector<std::pair<std::pair<std::string, unsigned long>, std::string>> found;
  const auto folder = winpath::parent(path);
  if (!folder) return {};
  auto listed = files.list(*folder);
  if (!listed) return {};
  const std::string prefix = std::string(winpath::file_name(path)) + ".bad-";
  constexpr std::size_t kStampLength = 15;  // 20261215-193645
  for (const auto& entry : *listed) {
    if (entry.is_directory || !winpath::starts_with_ci(entry.name, prefix)) continue;
    const std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    if (rest.size() < kStampLength) continue;
    unsigned long n = 1;
    if (rest.size() > kStampLength + 1 && rest[kStampLength] == '-')
      n = std::strtoul(std::string(rest.substr(kStampLength + 1)).c_str(), nullptr, 10);
    found.push_back(
        {{std::string(rest.substr(0, kStampLength)), n}, winpath::join(*folder, entry.name)});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

Result<std::optional<std::string>> keep_unreadable(
    platform::Files& files, const platform::Clock& clock, const std::string& path,
    std::uint64_t max_bytes, const std::function<bool(std::string_view)>& reads) {
  auto old = files.read(path, max_bytes);
  // A file past the reader's bound is as unreadable as a damaged one, and is kept the same way.
  const bool too_large = !old && old.error().os_code() == win32::kFileTooLarge;
  if (!too_large && (!old || reads(*old))) return std::nullopt;
  if (too_large) old = files.read(path, kMaxComparedCopyBytes);
  // A content kept already is not kept again: saves that keep failing over the same damaged
  // file would otherwise add a copy each time.
  auto copies = kept_copies(files, path);
  if (old)
    for (const auto& copy : copies) {
      auto info = files.stat(copy);
      if (!info || info->size != old->size()) continue;
      if (auto kept = files.read(copy, kMaxComparedCopyBytes); kept && *kept == *old)
        return std::nullopt;
    }
  auto kept = keep_copy(files, clock, path);
  if (!kept)
    return fail(std::move(kept.error()).context(fmt::format("keeping the unreadable {}", path)));
  // The oldest go past the bound; a copy that cannot be removed is left for the next time.
  copies.push_back(*kept);
  for (std::size_t i = 0; i + kMaxKeptCopies < copies.size(); ++i) (void)files.remove(copies[i]);
  return std::optional<std::string>(std::move(*kept));
}

}  // namespace pivane
