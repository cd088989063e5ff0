/*
 * Keeps a list of packages behind one mutex and hands out copies, so no caller holds a reference
 * into a vector that another thread may reallocate or replace.
 */
#include "app/core/package_info.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pivane::core {

std::optional<PackageInfo> PackagedAppCache::find(std::string_view family_name) const {
  std::lock_guard lock(mutex_);
  auto found = std::ranges::find_if(packages_, [&](const PackageInfo& p) {
    return text::equals_ascii_ci(p.family_name, family_name);
  });
  if (found == packages_.end()) return std::nullopt;
  return *found;
}

// Does not look for duplicates; find returns the earliest match, so a later entry of the same
// family stays hidden.
void PackagedAppCache::append(PackageInfo package) {
  std::lock_guard lock(mutex_);
  packages_.push_back(std::move(package));
}

void PackagedAppCache::replace(std::vector<PackageInfo> packages) {
  std::lock_guard lock(mutex_);
  packages_ = std::move(packages);
}

std::vector<PackageInfo> PackagedAppCache::copy() const {
  std::lock_guard lock(mutex_);
  return packages_;
}

}  // namespace pivane::core
