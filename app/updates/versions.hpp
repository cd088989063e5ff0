// Release versions: strict Semantic Versioning 2.0.0, the app's own version, the ordering
// the update check uses to tell an upgrade from a rollback, and the installer's file name.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pivane::updates {

// The program's own version, fixed when it is built (the project's version, as the
// service's).
inline constexpr std::string_view kAppVersion = PIVANE_VERSION;

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::vector<std::string> build;        // after "+"
};

// Three numbers without leading zeros, then an optional pre-release and build metadata;
// nothing before or after (no "v", no spaces).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence by the standard, then the build metadata as the last tie-break: none lowest,
// identifiers left to right (numeric ones below the rest, by value and then the shorter
// first; others by ASCII), more identifiers higher when the shared ones are equal.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

enum class VersionOrder { Newer, Older, Same };

// How `version` stands to the app's own. A text that does not read counts as newer unless
// it is exactly the own version's.
VersionOrder compare_with_own_version(std::string_view version);
// The same against any version as the own one.
VersionOrder compare_with_version(std::string_view version, std::string_view own_version);

// "pivane-setup-<version>.exe". Only a semantic version is accepted, so the name keeps to
// its characters ([0-9A-Za-z.+-]) and cannot reach outside the folder it is joined to.
[[nodiscard]] Result<std::string> installer_file_name(std::string_view version);

}  // namespace pivane::updates
