#include "platform/sim/sim_root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/winpath.hpp"

namespace pivane::platform::sim {
namespace fs = std::filesystem;
namespace {

Error refused(std::string_view path, std::string_view why) {
  return Error::os(win32::kInvalidName, fmt::format("The path \"{}\" is refused: {}.", path, why));
}

bool allowed_name(std::string_view name) {
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// The 8.3 short names of a folder's entries, as Windows makes them: the first six letters of
// the name and "~n" for the n-th long name (in name order) with those letters, and the first
// three letters of the extension. A name that already fits 8.3 is its own short name.
std::vector<std::pair<std::string, fs::path>> short_names(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  std::map<std::string, int> used;
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& p : entries) {
    std::string name = winpath::to_upper(p.filename().string());
    auto dot = name.rfind('.');
    std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    auto clean = [](const std::string& s) {
      std::string out;
      for (char c : s)
        if (c != ' ' && c != '.') out += (static_cast<unsigned char>(c) < 0x80 ? c : '_');
      return out;
    };
    const bool fits =
        base.size() <= 8 && ext.size() <= 3 && clean(base) == base && clean(ext) == ext;
    if (fits) continue;
    std::string stem = clean(base).substr(0, 6);
    std::string tail = clean(ext).substr(0, 3);
    int n = ++used[stem + "." + tail];
    out.emplace_back(fmt::format("{}~{}{}{}", stem, n, tail.empty() ? "" : ".", tail), p);
  }
  return out;
}

// The entry of `folder` whose name equals `name` ignoring case (the exact spelling wins), or
// whose short name it is. `plain` stays true only while every entry so far is there as spelled
// and is no link, so the path needs no walk to find where it leads.
fs::path find_entry(const fs::path& folder, std::string_view name, bool& plain) {
  std::error_code ec;
  fs::path exact = folder / std::string(name);
  const fs::file_status status = fs::symlink_status(exact, ec);
  if (fs::exists(status)) {
    plain = plain && !fs::is_symlink(status);
    return exact;
  }
  plain = false;
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::string on_disk = entry.path().filename().string();
      if (winpath::iequals(on_disk, name)) return entry.path();
    }
    if (name.find('~') != std::string_view::npos) {
      for (const auto& [alias, path] : short_names(folder))
        if (winpath::iequals(alias, name)) return path;
    }
  }
  return folder / std::string(name);
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Result<SimRoot> SimRoot::open(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical)) {
    return fail(fmt::format("The simulated machine's folder {} does not exist", folder.string()));
  }
  return SimRoot(canonical);
}

fs::path SimRoot::drive_folder(char letter) const {
  return root_ / fmt::format("drive_{}",
                             static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
}

Result<fs::path> SimRoot::map(std::string_view windows_path) const {
  auto mapped = map_resolved(windows_path);
  if (!mapped) return fail(std::move(mapped.error()));
  return std::move(mapped->file);
}

Result<SimRoot::Mapped> SimRoot::map_resolved(std::string_view windows_path) const {
  std::string_view path = windows_path;
  // The verbatim prefix of a drive path ("\\?\C:\") names the same file.
  if (path.size() >= 4 && path.substr(0, 4) == R"(\\?\)" && !winpath::root(path.substr(4)).empty())
    path.remove_prefix(4);
  if (path.size() >= 2 && winpath::is_separator(path[0]) && winpath::is_separator(path[1]))
    return fail(refused(windows_path, "UNC and device paths are not on this machine"));
  if (winpath::root(path).empty())
    return fail(refused(windows_path, "it is not an absolute path with a drive letter"));

  std::vector<std::string_view> parts;
  auto all = winpath::components(path.substr(3));
  for (std::string_view part : all) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return fail(refused(windows_path, "\"..\" leads above the drive"));
      parts.pop_back();
      continue;
    }
    if (!allowed_name(part))
      return fail(refused(windows_path, fmt::format("the name \"{}\" is not allowed", part)));
    parts.push_back(part);
  }

  fs::path file = drive_folder(path[0]);
  std::error_code ec;
  bool plain = fs::is_directory(fs::symlink_status(file, ec));
  for (std::string_view part : parts) file = find_entry(file, part, plain);
  // The root is canonical: a path of plain entries under it leads where it says.
  if (plain) return Mapped{file, file};

  // Links are followed as Windows follows them, but never out of the root.
  fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec || !is_inside(resolved, root_))
    return fail(refused(windows_path, "a link leads out of the simulated machine"));
  return Mapped{std::move(file), std::move(resolved)};
}

Result<std::string> SimRoot::windows_path_of(const fs::path& file) const {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(file), ec);
  if (ec) return fail(refused(file.string(), "it lies outside the drives"));
  return windows_path_of_canonical(absolute);
}

Result<std::string> SimRoot::windows_path_of_canonical(const fs::path& file) const {
  fs::path relative = file.lexically_relative(root_);
  auto it = relative.begin();
  if (it == relative.end()) return fail(refused(file.string(), "it lies outside the drives"));
  std::string drive = it->string();
  if (drive.size() != 7 || !drive.starts_with("drive_") ||
      !std::isalpha(static_cast<unsigned char>(drive[6])))
    return fail(refused(file.string(), "it lies outside the drives"));
  std::string out =
      fmt::format("{}:\\", static_cast<char>(std::toupper(static_cast<unsigned char>(drive[6]))));
  bool first = true;
  for (++it; it != relative.end(); ++it) {
    if (it->empty()) continue;
    if (!first) out += '\\';
    out += it->string();
    first = false;
  }
  return out;
}

std::uint32_t win32_from_errno(int err) {
  switch (err) {
    case 0:
      return win32::kSuccess;
    case ENOENT:
      return win32::kFileNotFound;
    case ENOTDIR:
      return win32::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return win32::kAccessDenied;
    case EEXIST:
      return win32::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return win32::kDiskFull;
    case ENOTEMPTY:
      return win32::kDirNotEmpty;
    case EBUSY:
    case ETXTBSY:
      return win32::kSharingViolation;
    case EINVAL:
      return win32::kInvalidParameter;
    case ENAMETOOLONG:
      return 206;  // the file name is too long
    case ELOOP:
      return win32::kCantResolveFilename;
    default:
      return 31;  // a device attached to the system is not functioning
  }
}

Error os_error_from_errno(int err, std::string_view windows_path) {
  return Error::os(win32_from_errno(err)).context(std::string(windows_path));
}

}  // namespace pivane::platform::sim
