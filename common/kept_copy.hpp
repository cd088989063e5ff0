// Keeping a user's file before a fresh one replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace pivane {

// Copies the file to "<path>.bad-<local time>" (20261215-193645, then -2, -3, ...), a name no
// later failure reuses, and returns that name.
// Copies `from` to `to` and flushes the copy and its folder, so that a fresh file renamed over
// `from` afterwards can never outlive the copy in a power cut.
[[nodiscard]] Result<> copy_durably(platform::Files& files, const std::string& from,
                                    const std::string& to);

[[nodiscard]] Result<std::string> keep_copy(platform::Files& files, const platform::Clock& clock,
                                            const std::string& path);

// The most copies keep_unreadable leaves of one file; past it the oldest are removed.
inline constexpr std::size_t kMaxKeptCopies = 5;
// Copies larger than this are never compared, so each such file is kept anew.
inline constexpr std::uint64_t kMaxComparedCopyBytes = 64ull << 20;

// Before a fresh file replaces `path`: a present file whose text `reads` refuses, or that is
// larger than `max_bytes`, is kept with keep_copy, and the copy's name is answered. None when
// there is nothing to keep (no file, one that cannot be read at all, one that reads, or one
// whose content an earlier copy already holds).
[[nodiscard]] Result<std::optional<std::string>> keep_unreadable(
    platform::Files& files, const platform::Clock& clock, const std::string& path,
    std::uint64_t max_bytes, const std::function<bool(std::string_view)>& reads);

}  // namespace pivane
