// Keeping a user's file before a fresh one replaces it.
#pragma once

#include <string>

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

}  // namespace pivane
