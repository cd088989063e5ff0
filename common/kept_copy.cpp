#include "common/kept_copy.hpp"

#include <fmt/format.h>

namespace pivane {

Result<std::string> keep_copy(platform::Files& files, const platform::Clock& clock, const std::string& path) {
  CivilTime t = clock.to_local(clock.now());
  std::string base = fmt::format("{}.bad-{:04}{:02}{:02}-{:02}{:02}{:02}", path, t.year, t.month, t.day, t.hour,
                                 t.minute, t.second);
  std::string candidate = base;
  for (int n = 2; files.stat(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  if (auto copied = files.copy(path, candidate); !copied) return fail(copied.error().without_context());
  return candidate;
}

}  // namespace pivane
