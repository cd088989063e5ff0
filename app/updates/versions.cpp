/*
 * Turns version texts into three numbers and two identifier lists, then orders them. parse_semver
 * cuts the text into core, pre-release and build, and the small readers refuse a malformed piece
 * with an empty optional instead of repairing it. compare_versions walks the parsed fields from
 * most to least significant and stops at the first difference. The VersionOrder functions parse
 * both texts and reduce that ordering to newer, older or same, while installer_file_name uses the
 * parser only as a gate. No state is kept between calls.
 */
#include "app/updates/versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace pivane::updates {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A value beyond 64 bits is refused, not wrapped: 18446744073709551616 makes from_chars report an
// error.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers carry no leading zero.
std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
  }
  return out;
}

// Two all-digit identifiers by value, however long (with leading zeros dropped, fewer
// digits is less); of equal values the shorter text comes first.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // All zeros trim to nothing, so "0" and "00" have equal value and the original length decides
  // between them.
  auto trim = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const std::string_view ta = trim(a), tb = trim(b);
  if (auto c = ta.size() <=> tb.size(); c != 0) return c;
  // Digit counts are equal here, so comparing as text gives the numeric order.
  if (auto c = ta.compare(tb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) return compare_numeric(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // Reached when the shared identifiers are equal: "rc" sorts below "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // The plus is cut off before the dash is sought, because build metadata may itself hold a dash:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  const auto parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  const auto major = read_number(parts[0]), minor = read_number(parts[1]),
             patch = read_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // An optional that is set but empty differs from an unset one: "1.0.0-" gets here and fails on
  // its empty identifier, while "1.0.0" skips the block.
  if (pre) {
    auto ids = read_identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre_release = std::move(*ids);
  }
  if (build) {
    auto ids = read_identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  return compare_lists(a.build, b.build);
}

VersionOrder compare_with_own_version(std::string_view version) {
  return compare_with_version(version, kAppVersion);
}

VersionOrder compare_with_version(std::string_view version, std::string_view own_version) {
  const auto own = parse_semver(own_version);
  const auto given = parse_semver(version);
  // Without two parsed versions there is no order to work out, so only identical text counts as
  // the same and Older is never returned.
  if (!own || !given) return version == own_version ? VersionOrder::Same : VersionOrder::Newer;
  const auto order = compare_versions(*given, *own);
  if (order > 0) return VersionOrder::Newer;
  if (order < 0) return VersionOrder::Older;
  return VersionOrder::Same;
}

Result<std::string> installer_file_name(std::string_view version) {
  const bool plain = std::all_of(version.begin(), version.end(), [](char c) {
    return is_identifier_char(c) || c == '.' || c == '+';
  });
  // An empty text passes the character test, so it is parse_semver that refuses it.
  if (!plain || !parse_semver(version))
    return fail(fmt::format("the offered version \"{}\" is not a semantic version", version));
  return fmt::format("pivane-setup-{}.exe", version);
}

}  // namespace pivane::updates
