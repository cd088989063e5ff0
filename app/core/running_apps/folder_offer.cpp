/*
 * Works out which folder could stand in for a running program's file in a rule group, and whether
 * it may be chosen. offer_folder_rule starts at the program's parent folder, widens it to take in
 * related helper programs, cuts it above a versioned folder, tests it against the Windows folders
 * and then writes the explanations. The folder is a list of components while it shrinks and a
 * normalised key when it is compared. WindowsFolders supplies the roots and scopes, each filled
 * behind its own once_flag on first use, so threads can share one instance.
 */
#include "app/core/running_apps/folder_offer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/json_write.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kHoldsServices = "Holds Windows' services";
constexpr std::string_view kHoldsStoreApps = "Holds Microsoft Store apps";

// Takes a plain char, negative ones included, which std::isdigit must not be given.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void strip_trailing(std::string& text, char separator) {
  while (!text.empty() && text.back() == separator) text.pop_back();
}

// Works byte by byte. In UTF-8 neither separator byte occurs inside a longer character, so other
// text stays intact.
std::string replaced(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// The length of a path's Windows prefix: "C:", "\\server\share", "\\?\C:",
// "\\?\UNC\server\share" or "\\?\name" and "\\.\name"; 0 when it has none. Verbatim paths
// separate with "\" only.
std::size_t prefix_length(std::string_view p) {
  // The index of the first separator at or after `from`, or the whole length when there is none. A
  // `from` past the end is fine too, because find_first_of then finds nothing; the callers can
  // therefore add 1 without a check.
  auto end_of = [&](std::size_t from, std::string_view separators) {
    const std::size_t at = p.find_first_of(separators, from);
    return at == std::string_view::npos ? p.size() : at;
  };
  if (p.starts_with(R"(\\?\)")) {
    // In "\\?\UNC\srv\data\a.exe" the server starts at 8 and ends at 11, the share runs from 12 to
    // 16, and the prefix length is 16.
    if (p.size() >= 8 && text::equals_ascii_ci(p.substr(4, 4), R"(UNC\)"))
      return end_of(end_of(8, "\\") + 1, "\\");
    // The cast matters: std::isalpha is undefined for the negative values that UTF-8 bytes take
    // where char is signed.
    if (p.size() >= 6 && std::isalpha(static_cast<unsigned char>(p[4])) && p[5] == ':') return 6;
    return end_of(4, "\\");
  }
  if (p.starts_with(R"(\\.\)")) return end_of(4, "\\/");
  // Has to come after the "\\?\" and "\\.\" tests: those paths also begin with two separators and
  // would be read here as a server named "?" or ".". For "\\srv\data\a.exe" the server ends at 5
  // and the share at 10.
  if (p.size() >= 2 && winpath::is_separator(p[0]) && winpath::is_separator(p[1])) {
    const std::size_t server_end = end_of(2, "\\/");
    return server_end == p.size() ? p.size() : end_of(server_end + 1, "\\/");
  }
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return 2;
  return 0;
}

// The reverse of split_path_components. Empty components still get their separators, so "", "",
// "srv", "data" becomes "\\srv\data" again.
std::string joined(std::span<const std::string> components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += '\\';
    out += components[i];
  }
  return out;
}

// How many leading components name the root: the drive ("C:"), or for a UNC path the two
// empty components with the server and the share, so an offer never reaches above a share.
// A verbatim or device path ("\\?\C:", "\\.\C:") keeps its prefix as well, and a verbatim
// UNC path ("\\?\UNC\server\share") its prefix, server and share.
std::size_t root_component_count(const std::vector<std::string>& components) {
  // Two leading empty components mark a path that starts with "\\"; anything else has only its
  // first component as root.
  if (components.size() < 2 || !components[0].empty() || !components[1].empty()) return 1;
  std::size_t count = 4;
  if (components.size() >= 3 && (components[2] == "?" || components[2] == ".")) {
    const bool unc = components.size() >= 4 && text::equals_ascii_ci(components[3], "UNC");
    count = unc ? 6 : 4;
  }
  // A path that stops early, such as "\\srv" with three components, is all root, and the count
  // must not exceed what is there.
  return std::min(count, components.size());
}

// At its start or after "-", "." or "_": an optional "v", then three or more runs of digits
// joined by single dots ("app-1.0.9001", "v2.3.4").
bool is_version_like(std::string_view c) {
  // Tries each position that begins a part of the name. "app-1.0.9001" matches from index 4 with
  // the runs 1, 0 and 9001. "build1.2.3" does not match: its "1" follows a letter, and from the
  // "2" only two runs are left.
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i > 0 && c[i - 1] != '-' && c[i - 1] != '.' && c[i - 1] != '_') continue;
    std::size_t j = i;
    if (c[j] == 'v') ++j;
    int runs = 0;
    for (;;) {
      const std::size_t start = j;
      while (j < c.size() && is_digit(c[j])) ++j;
      if (j == start) break;
      if (++runs >= 3) return true;
      if (j < c.size() && c[j] == '.')
        ++j;
      else
        break;
    }
  }
  return false;
}

// Seven to forty hex digits with at least one decimal digit and one letter. "3f2a9c1" passes,
// while a plain number like "1234567" or a word like "defaced" does not.
bool is_hash_like(std::string_view c) {
  if (c.size() < 7 || c.size() > 40) return false;
  bool digit = false, letter = false;
  for (char ch : c) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    (is_digit(ch) ? digit : letter) = true;
  }
  return digit && letter;
}

// The version test knows only a small "v", so it gets a lower-case copy and "V2.3.4" counts too;
// the hash test accepts either case as it is.
bool is_versioned_component(std::string_view component) {
  std::string lower(component);
  for (char& ch : lower) ch = text::ascii_lower(ch);
  return is_version_like(lower) || is_hash_like(component);
}

// A variable's value, or the empty text when it is missing or not valid Unicode.
std::string variable(const platform::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value)) return {};
  return *value;
}

// Like variable(), but with a usual location to fall back on, so the scopes built from it still
// name a real path when the variable is missing.
std::string variable_or(const platform::Environment& env, std::string_view name,
                        std::string_view fallback) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::string(fallback);
  return *value;
}

}  // namespace

void append_folder_offer(std::string& out, const FolderOffer& offer) {
  namespace w = json::write;
  out += '{';
  w::key(out, "path", true);
  w::text(out, offer.path);
  w::key(out, "name");
  w::text(out, offer.name);
  w::key(out, "refusal");
  w::optional_text(out, offer.refusal);
  w::key(out, "preselected");
  w::boolean(out, offer.preselected);
  w::key(out, "whenFolder");
  w::optional_text(out, offer.when_folder);
  w::key(out, "whenApp");
  w::optional_text(out, offer.when_app);
  out += '}';
}

// Uses "/" where normalize_folder_path uses "\", so keys made by the two functions must not be
// compared with each other.
std::string normalize_target_path(std::string_view path) {
  std::string out = replaced(text::trim(path), '\\', '/');
  strip_trailing(out, '/');
  return text::to_lower_full(out);
}

// The separators are unified before the trailing ones go, because strip_trailing knows only one:
// "C:/Tools/Foo\/" becomes "c:\tools\foo". A drive root "C:\" becomes "c:".
std::string normalize_folder_path(std::string_view path) {
  std::string out = replaced(text::trim(path), '/', '\\');
  strip_trailing(out, '\\');
  return text::to_lower_full(out);
}

// Splits off the prefix first, so that the search for the last separator cannot cut into a server
// or share name. "C:\Tools\a.exe" has prefix "C:" and rest "\Tools\a.exe"; the last separator is
// at 6, which leaves "C:\Tools".
std::optional<std::string> parent_folder_text(std::string_view path) {
  const std::string_view p = text::trim(path);
  const std::size_t prefix = prefix_length(p);
  std::string_view rest = p.substr(prefix);
  while (!rest.empty() && winpath::is_separator(rest.back())) rest.remove_suffix(1);
  std::size_t root = 0;
  while (root < rest.size() && winpath::is_separator(rest[root])) ++root;
  if (root == rest.size()) return std::nullopt;  // a root or a bare prefix has no parent
  const std::size_t last = rest.find_last_of("\\/");
  std::string out;
  if (last == std::string_view::npos || last < root) {
    out = std::string(p.substr(0, prefix + root));  // "C:\app.exe" -> "C:\", "C:app.exe" -> "C:"
  } else {
    std::string_view dir = rest.substr(0, last);
    while (!dir.empty() && winpath::is_separator(dir.back())) dir.remove_suffix(1);
    out = std::string(p.substr(0, prefix + dir.size()));
  }
  // Turns "C:\" into "C:", and the lone "\" left from "\app.exe" into nothing, which then counts
  // as no parent.
  strip_trailing(out, '\\');
  if (out.empty()) return std::nullopt;
  return out;
}

// The result has at least one component, since even an empty text gives one empty entry.
// root_component_count relies on the two empty entries that open a UNC path.
std::vector<std::string> split_path_components(std::string_view path) {
  std::string whole = replaced(text::trim(path), '/', '\\');
  strip_trailing(whole, '\\');
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = whole.find('\\', start);
    out.push_back(whole.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The character after the folder must be a separator, so "c:\foobar" is not inside "c:\foo". The
// length test comes first and keeps that index in range.
bool folder_key_contains(std::string_view p, std::string_view f) {
  if (f.empty()) return false;
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\');
}

bool folder_contains_path(std::string_view path, std::string_view folder) {
  const std::string f = normalize_folder_path(folder);
  if (f.empty()) return false;
  return folder_key_contains(normalize_folder_path(path), f);
}

// Compares whole components, so "D:\WindowsApps\x" matches and "D:\WindowsAppsOld\x" does not.
// Either separator ends a component, and ASCII case is ignored.
bool path_has_windows_apps_component(std::string_view path) {
  const std::string_view p = text::trim(path);
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = p.find_first_of("\\/", start);
    if (text::equals_ascii_ci(
            p.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start),
            "WindowsApps"))
      return true;
    if (at == std::string_view::npos) return false;
    start = at + 1;
  }
}

// Looks at the last component alone; the folder plays no part.
bool is_svchost_path(std::string_view path) {
  const std::string p = normalize_target_path(path);
  const std::size_t slash = p.rfind('/');
  return std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1) == "svchost.exe";
}

std::string join_display_names(std::span<const std::string> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return names[0];
    case 2:
      return fmt::format("{} and {}", names[0], names[1]);
    case 3:
      return fmt::format("{}, {} and {}", names[0], names[1], names[2]);
    default:
      return fmt::format("{} and {} more", names[0], names.size() - 1);
  }
}

// Longest first matters to offer_folder_rule, which takes the first root that matches: a program
// below Local\Programs must be measured from there and not from Local. Roots of equal length keep
// the order of the list.
const std::vector<std::string>& WindowsFolders::well_known_folders() const {
  std::call_once(well_known_once_, [this] {
    const std::string local = variable(environment_, "LOCALAPPDATA");
    const std::string system_root = variable(environment_, "SystemRoot");
    const std::array<std::string, 10> entries{
        local + R"(\Programs)",
        local,
        variable(environment_, "APPDATA"),
        variable(environment_, "ProgramFiles"),
        variable(environment_, "ProgramFiles(x86)"),
        variable(environment_, "ProgramData"),
        system_root + R"(\System32)",
        system_root + R"(\SysWOW64)",
        system_root,
        variable(environment_, "USERPROFILE"),
    };
    for (const auto& e : entries)
      if (!text::trim(e).empty()) well_known_.push_back(e);
    // The most specific root is tried first.
    std::stable_sort(
        well_known_.begin(), well_known_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  });
  return well_known_;
}

const std::vector<scope::TargetScope>& WindowsFolders::service_host_scopes() const {
  std::call_once(service_hosts_once_, [this] {
    const std::string windows = variable_or(environment_, "SystemRoot", R"(C:\Windows)");
    for (const char* sub : {"System32", "SysWOW64"})
      service_hosts_.push_back(
          scope::app_path_scope(files_, winpath::join(winpath::join(windows, sub), "svchost.exe")));
  });
  return service_hosts_;
}

const scope::TargetScope& WindowsFolders::windows_apps_scope() const {
  std::call_once(windows_apps_once_, [this] {
    const std::string program_files =
        variable_or(environment_, "ProgramFiles", R"(C:\Program Files)");
    windows_apps_ = scope::folder_scope(files_, winpath::join(program_files, "WindowsApps"));
  });
  return windows_apps_;
}

// One contained host is enough: a folder holding just the SysWOW64 one is caught as well.
bool folder_holds_service_host(const WindowsFolders& folders, std::string_view folder) {
  const scope::TargetScope outer = scope::folder_scope(folders.files(), folder);
  return std::ranges::any_of(folders.service_host_scopes(), [&](const scope::TargetScope& host) {
    return scope::compare_scopes(outer, host) == scope::ScopeRelation::Contains;
  });
}

bool folder_holds_windows_apps(const WindowsFolders& folders, std::string_view folder) {
  return scope::compare_scopes(scope::folder_scope(folders.files(), folder),
                               folders.windows_apps_scope()) == scope::ScopeRelation::Contains;
}

std::optional<FolderOffer> offer_folder_rule(const WindowsFolders& folders,
                                             std::string_view program_path,
                                             std::string_view app_name,
                                             std::span<const std::string> related_paths,
                                             std::span<const RunningProgram> running,
                                             bool every_store_app_choosable) {
  // The program's own folder.
  const auto parent = parent_folder_text(program_path);
  if (!parent) return std::nullopt;
  const std::vector<std::string> parent_components = split_path_components(*parent);

  // 2, 3. The base: one level below the well-known root that holds the folder (or below the
  // drive or share); the offer never goes above it.
  // Each path is lower-cased once per offer (and each running program once per listing):
  // the full Unicode mapping is the cost of a listing.
  const std::string parent_key = normalize_folder_path(*parent);
  // For "C:\Tools\Foo\bin\a.exe" outside the known roots the root count is 1, so the depth is 2
  // and the base is "C:\Tools".
  std::size_t depth = root_component_count(parent_components) + 1;
  for (const auto& root : folders.well_known_folders()) {
    if (folder_key_contains(parent_key, normalize_folder_path(root))) {
      depth = split_path_components(root).size() + 1;
      break;
    }
  }
  // A program lying directly in a root has fewer components than the depth asks for; its base is
  // then its own folder.
  const std::size_t base_count = std::min(depth, parent_components.size());
  const std::string base = joined(std::span(parent_components).first(base_count));

  // Widen over the helpers that run from elsewhere under the same base.
  std::vector<std::string> folder = parent_components;
  const std::string program_key = normalize_folder_path(program_path);
  const std::string base_key = normalize_folder_path(base);
  for (const auto& related : related_paths) {
    const std::string related_key = normalize_folder_path(related);
    if (related_key == program_key) continue;
    // A parent process from elsewhere, such as a shell in the Windows folder, must not pull the
    // offer up to a folder shared with it.
    if (!folder_key_contains(related_key, base_key)) continue;
    const auto related_parent = parent_folder_text(related);
    if (!related_parent) continue;
    const std::vector<std::string> other = split_path_components(*related_parent);
    // Keeps the leading components both folders share. With the base "C:\Tools", the folder
    // "C:\Tools\Foo\bin" and a helper in "C:\Tools\Foo\lib" share three, which leaves
    // "C:\Tools\Foo". Each further helper can only shorten the result.
    std::size_t common = 0;
    while (common < folder.size() && common < other.size() &&
           text::to_lower_full(folder[common]) == text::to_lower_full(other[common]))
      ++common;
    // A helper at the base itself would put its parent above the base.
    folder.resize(std::max(common, base_count));
  }

  // Stop above a folder that a new version replaces.
  bool moves = false;
  // Starts below the base, so the cut never goes above it, and stops at the outermost match:
  // "Local\Foo\app-1.0.9001\bin" becomes "Local\Foo".
  for (std::size_t m = base_count; m < folder.size(); ++m) {
    if (is_versioned_component(folder[m])) {
      folder.resize(m);
      moves = true;
      break;
    }
  }

  // A drive root keeps its separator.
  std::string folder_text = joined(folder);
  // Without the separator, Windows reads "D:" as the current folder on that drive.
  if (folder_text.ends_with(':')) folder_text += '\\';

  // Folders that reach into Windows' services or the Store apps cannot be chosen.
  FolderOffer offer;
  // At most one refusal is given, the services first. The Store test counts only when
  // every_store_app_choosable is set.
  if (folder_holds_service_host(folders, folder_text))
    offer.refusal = std::string(kHoldsServices);
  else if (every_store_app_choosable && folder_holds_windows_apps(folders, folder_text))
    offer.refusal = std::string(kHoldsStoreApps);

  // The other running programs the folder would cover.
  std::vector<std::string> others;
  const std::string folder_key = normalize_folder_path(folder_text);
  // The program itself is left out by its key, not by its name, so another program of the same
  // name still counts.
  for (const auto& program : running) {
    if (program.key != program_key && folder_key_contains(program.key, folder_key))
      others.push_back(program.name);
  }
  // Sorting puts equal names side by side, which unique needs to drop the repeats; it also makes
  // the sentence independent of the listing's order.
  std::ranges::sort(others);
  others.erase(std::unique(others.begin(), others.end()), others.end());

  // The explanations, and whether the dialog starts with the folder chosen.
  if (!offer.refusal) {
    const std::string moves_text =
        fmt::format("{} moves when it updates, so you may need to add it again.", app_name);
    // The folder is preselected only when the program moves on updates and no other running
    // program would be covered. With others covered, the user gets both explanations and makes the
    // choice; with neither, no text is set.
    if (!others.empty()) {
      offer.when_folder =
          fmt::format("Also covers {}, which {} running.", join_display_names(others),
                      others.size() == 1 ? "is" : "are");
      if (moves) offer.when_app = moves_text;
    } else if (moves) {
      offer.when_folder = fmt::format("Its folder keeps working when {} updates.", app_name);
      offer.when_app = moves_text;
      offer.preselected = true;
    }
  }

  // 10, 11.
  const std::vector<std::string> named = split_path_components(folder_text);
  // The name has to be taken before folder_text is moved into the offer.
  offer.name = named.empty() ? std::string() : named.back();
  offer.path = std::move(folder_text);
  return offer;
}

}  // namespace pivane::core
