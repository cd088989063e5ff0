// What the app knows of one installed packaged app, and the list of them that the controller
// shares with the listing and store-apps workers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::core {

struct PackageInfo {
  std::string family_name;   // Name_publisherid
  std::string display_name;  // the package's display name, else its id's name
  std::string publisher;     // empty when unreadable
  bool run_full_trust = false;
  bool system_signed = false;
  bool operator==(const PackageInfo&) const = default;
};

// The lock is held only to search, append or replace, never across a package manager call.
class PackagedAppCache {
 public:
  // The first package of that family, ignoring ASCII case.
  std::optional<PackageInfo> find(std::string_view family_name) const;
  void append(PackageInfo package);
  void replace(std::vector<PackageInfo> packages);
  std::vector<PackageInfo> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PackageInfo> packages_;
};

}  // namespace pivane::core
