#include "platform/sim/sim_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/time.hpp"
#include "common/winpath.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace fs = std::filesystem;
namespace {

// Windows reports a missing folder on the way as "path not found", a missing last name as
// "file not found".
Error not_found_or(int err, const fs::path& file, std::string_view windows_path) {
  if (err == ENOENT) {
    std::error_code ec;
    if (!fs::is_directory(file.parent_path(), ec))
      return Error::os(win32::kPathNotFound).context(std::string(windows_path));
  }
  return os_error_from_errno(err, windows_path);
}

// Opens an existing file for reading without waiting on anyone: a FIFO opens at once instead
// of waiting for a writer, a link swapped in after the root's check is not followed (the path
// is resolved first, then opened as resolved), and only a regular file is handed back.
Result<UniqueFd> open_regular(const fs::path& file, std::string_view windows_path,
                              struct stat& st) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(file, ec);
  if (ec) return fail(not_found_or(ec.value(), file, windows_path));
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A socket cannot be opened at all; a link here was swapped in after the check.
    if (errno == ENXIO)
      return fail(Error::os(win32::kBadFileType).context(std::string(windows_path)));
    if (errno == ELOOP)
      return fail(Error::os(win32::kAccessDenied).context(std::string(windows_path)));
    return fail(not_found_or(errno, file, windows_path));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_from_errno(errno, windows_path));
  if (S_ISDIR(st.st_mode))
    return fail(Error::os(win32::kAccessDenied).context(std::string(windows_path)));
  if (!S_ISREG(st.st_mode))
    return fail(Error::os(win32::kBadFileType).context(std::string(windows_path)));
  return fd;
}

// The files some handle of this process holds read-only, by device and inode, with how many
// handles hold each; and those some handle has open for writing.
struct HeldFiles {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> held;
  std::map<std::pair<dev_t, ino_t>, int> written;
};
// Never destroyed: a handle that a static (a log sink) owns may close after exit has begun.
HeldFiles& held_files() {
  static auto* files = new HeldFiles;
  return *files;
}

// Refuses a change to a file that a read-only handle holds, as Windows refuses it to a
// handle that did not share writing or deleting.
Result<> refuse_if_held(const fs::path& file, std::string_view windows_path) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  auto& registry = held_files();
  std::lock_guard lock(registry.mutex);
  if (registry.held.contains({st.st_dev, st.st_ino}))
    return fail(Error::os(win32::kSharingViolation).context(std::string(windows_path)));
  return {};
}

// One read of up to `buffer.size()` bytes, retried when a signal interrupts it.
Result<std::size_t> read_retrying(int fd, std::span<char> buffer, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_from_errno(errno, path));
  }
}

class SimReadOnlyFile final : public ReadOnlyFile {
 public:
  SimReadOnlyFile(UniqueFd fd, std::pair<dev_t, ino_t> id, std::string path)
      : fd_(std::move(fd)), id_(id), path_(std::move(path)) {
    auto& registry = held_files();
    std::lock_guard lock(registry.mutex);
    ++registry.held[id_];
  }
  ~SimReadOnlyFile() override {
    auto& registry = held_files();
    std::lock_guard lock(registry.mutex);
    if (--registry.held[id_] == 0) registry.held.erase(id_);
  }
  SimReadOnlyFile(const SimReadOnlyFile&) = delete;
  SimReadOnlyFile& operator=(const SimReadOnlyFile&) = delete;

  Result<std::size_t> read(std::span<char> buffer) override {
    return read_retrying(fd_.get(), buffer, path_);
  }

 private:
  UniqueFd fd_;
  std::pair<dev_t, ino_t> id_;
  std::string path_;
};

class SimSharedReadFile final : public SharedReadFile {
 public:
  SimSharedReadFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::uint64_t> length() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(os_error_from_errno(errno, path_));
    return static_cast<std::uint64_t>(st.st_size);
  }
  Result<> seek(std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
      return fail(Error::os(win32::kInvalidParameter).context(path_));
    return {};
  }
  Result<std::size_t> read(std::span<char> buffer) override {
    return read_retrying(fd_.get(), buffer, path_);
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::string> SimFiles::read(std::string_view path, std::uint64_t max_bytes) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  auto fd = open_regular(*file, path, st);
  if (!fd) return fail(std::move(fd.error()));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return fail(Error::os(win32::kFileTooLarge).context(std::string(path)));
  // Read straight into the string, sized from the file; a file that grows meanwhile still
  // reads whole, up to the bound.
  const std::uint64_t cap = max_bytes < UINT64_MAX ? max_bytes + 1 : max_bytes;
  std::string out(
      static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, cap)),
      '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) return fail(Error::os(win32::kFileTooLarge).context(std::string(path)));
      out.resize(static_cast<size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(out.size()) * 2, cap)));
    }
    ssize_t n = ::read(fd->get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_from_errno(errno, path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return fail(Error::os(win32::kFileTooLarge).context(std::string(path)));
  out.resize(used);
  return out;
}

Result<> SimFiles::write(std::string_view path, std::string_view bytes) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  if (auto held = refuse_if_held(*file, path); !held) return held;
  UniqueFd fd(::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(not_found_or(errno, *file, path));
  if (auto fault = write_fault(path)) return fail(Error::os(*fault).context(std::string(path)));
  if (int err = write_all(fd.get(), bytes)) return fail(os_error_from_errno(err, path));
  if (::fsync(fd.get()) != 0) return fail(os_error_from_errno(errno, path));
  if (::close(fd.release()) != 0) return fail(os_error_from_errno(errno, path));
  return {};
}

Result<> SimFiles::replace(std::string_view from, std::string_view to) {
  auto source = root_.map(from);
  if (!source) return fail(std::move(source.error()));
  auto target = root_.map(to);
  if (!target) return fail(std::move(target.error()));
  if (auto held = refuse_if_held(*source, from); !held) return held;
  if (auto held = refuse_if_held(*target, to); !held) return held;
  std::error_code ec;
  // Like a replacing move on Windows, a folder is never replaced by a file.
  if (fs::is_directory(*target, ec))
    return fail(Error::os(win32::kAccessDenied).context(std::string(to)));
  if (::rename(source->c_str(), target->c_str()) != 0)
    return fail(not_found_or(errno, *source, from));
  return {};
}

Result<> SimFiles::copy(std::string_view from, std::string_view to) {
  auto source = root_.map(from);
  if (!source) return fail(std::move(source.error()));
  auto target = root_.map(to);
  if (!target) return fail(std::move(target.error()));
  if (auto held = refuse_if_held(*target, to); !held) return held;
  struct stat st {};
  auto in = open_regular(*source, from, st);
  if (!in) return fail(std::move(in.error()));
  // Onto itself, by another spelling or a second name: Windows refuses it while the source is
  // open, and truncating the target here would empty the source.
  struct stat onto {};
  if (::lstat(target->c_str(), &onto) == 0 && onto.st_dev == st.st_dev && onto.st_ino == st.st_ino)
    return fail(Error::os(win32::kSharingViolation).context(std::string(to)));
  // A link planted at the copy's name is refused, never written through.
  UniqueFd out(
      ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    if (errno == ELOOP || errno == EISDIR)
      return fail(Error::os(win32::kAccessDenied).context(std::string(to)));
    return fail(not_found_or(errno, *target, to));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_from_errno(errno, from));
    }
    if (n == 0) break;
    if (int err = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n))))
      return fail(os_error_from_errno(err, to));
  }
  if (::fsync(out.get()) != 0) return fail(os_error_from_errno(errno, to));
  if (::close(out.release()) != 0) return fail(os_error_from_errno(errno, to));
  return {};
}

Result<> SimFiles::flush_folder(std::string_view folder) {
  auto file = root_.map(folder);
  if (!file) return fail(std::move(file.error()));
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR) return fail(Error::os(win32::kDirectory).context(std::string(folder)));
    return fail(not_found_or(errno, *file, folder));
  }
  if (::fsync(fd.get()) != 0) return fail(os_error_from_errno(errno, folder));
  return {};
}

Result<> SimFiles::remove(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  if (auto held = refuse_if_held(*file, path); !held) return held;
  // Like DeleteFile, this removes files only; a folder is "access denied".
  if (::unlink(file->c_str()) == 0) return {};
  return fail(not_found_or(errno, *file, path));
}

Result<> SimFiles::create_directories(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  std::error_code ec;
  // A file at the name is "already exists" on Windows, where the library says "not a folder".
  if (fs::exists(fs::symlink_status(*file, ec)) && !fs::is_directory(*file, ec))
    return fail(Error::os(win32::kAlreadyExists).context(std::string(path)));
  fs::create_directories(*file, ec);
  if (ec) return fail(os_error_from_errno(ec.value(), path));
  if (!fs::is_directory(*file, ec))
    return fail(Error::os(win32::kAlreadyExists).context(std::string(path)));
  return {};
}

Result<FileInfo> SimFiles::stat(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return fail(not_found_or(errno, *file, path));
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = info.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
  auto file_time = [](std::int64_t secs, std::int64_t nanos) {
    auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
    return to_file_time(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
  };
  info.modified = file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // The birth time, where the Linux file system behind the root keeps one.
  struct statx sx {};
  if (::statx(AT_FDCWD, file->c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    info.created = file_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return info;
}

Result<> SimFiles::open_existing(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(not_found_or(errno, *file, path));
  // Windows' share modes have no Linux counterpart; an exclusive flock stands in for a
  // file opened without sharing.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail(Error::os(win32::kSharingViolation).context(std::string(path)));
    return fail(os_error_from_errno(errno, path));
  }
  return {};
}

Result<std::vector<DirEntry>> SimFiles::list(std::string_view folder) {
  auto file = root_.map(folder);
  if (!file) return fail(std::move(file.error()));
  std::error_code ec;
  if (!fs::is_directory(*file, ec)) {
    if (fs::exists(*file, ec))
      return fail(Error::os(win32::kDirectory).context(std::string(folder)));
    return fail(Error::os(win32::kPathNotFound).context(std::string(folder)));
  }
  std::vector<DirEntry> out;
  for (const auto& entry : fs::directory_iterator(*file, ec)) {
    out.push_back({entry.path().filename().string(), entry.is_directory()});
  }
  if (ec) return fail(os_error_from_errno(ec.value(), folder));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// A handle open for writing, known to the read-only opens while it lives: they do not share
// writing, so Windows refuses them.
class SimOpenFile final : public OpenFile {
 public:
  // `fault`: the code every write answers, from the machine's file faults.
  explicit SimOpenFile(int fd, std::optional<std::uint32_t> fault = std::nullopt)
      : fd_(fd), fault_(fault) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return;
    id_ = {st.st_dev, st.st_ino};
    auto& registry = held_files();
    std::lock_guard lock(registry.mutex);
    ++registry.written[*id_];
  }
  ~SimOpenFile() override {
    if (!id_) return;
    auto& registry = held_files();
    std::lock_guard lock(registry.mutex);
    if (--registry.written[*id_] == 0) registry.written.erase(*id_);
  }
  SimOpenFile(const SimOpenFile&) = delete;
  SimOpenFile& operator=(const SimOpenFile&) = delete;

  Result<> write(std::string_view bytes) override {
    if (fault_) return fail(Error::os(*fault_));
    if (int err = write_all(fd_.get(), bytes)) return fail(Error::os(win32_from_errno(err)));
    return {};
  }

 private:
  UniqueFd fd_;
  std::optional<std::uint32_t> fault_;
  std::optional<std::pair<dev_t, ino_t>> id_;
};

}  // namespace

std::optional<std::uint32_t> SimFiles::write_fault(std::string_view path) {
  const auto machine = machine_.current();
  if (!machine) return std::nullopt;
  for (const auto& [place, code] : machine->file_faults.write_errors)
    if (winpath::iequals(path, place) || winpath::starts_with_ci(path, place + "\\")) return code;
  return std::nullopt;
}

Result<PathEntry> SimFiles::entry(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0) {
    if (errno == ENOENT) return PathEntry{};
    return fail(os_error_from_errno(errno, path));
  }
  if (S_ISREG(st.st_mode))
    return PathEntry{EntryKind::File, static_cast<std::uint32_t>(st.st_nlink)};
  if (S_ISDIR(st.st_mode)) return PathEntry{EntryKind::Folder};
  if (S_ISLNK(st.st_mode)) return PathEntry{EntryKind::Link};
  return PathEntry{EntryKind::Other};
}

Result<std::unique_ptr<OpenFile>> SimFiles::create_new(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  // O_EXCL never follows a link at the end, and never opens a pipe that is there.
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return fail(Error::os(win32::kFileExists).context(std::string(path)));
    return fail(not_found_or(errno, *file, path));
  }
  return std::unique_ptr<OpenFile>(std::make_unique<SimOpenFile>(fd, write_fault(path)));
}

Result<std::unique_ptr<OpenFile>> SimFiles::create(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  if (auto held = refuse_if_held(*file, path); !held) return fail(std::move(held.error()));
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EISDIR) return fail(Error::os(win32::kAccessDenied).context(std::string(path)));
    return fail(not_found_or(errno, *file, path));
  }
  return std::unique_ptr<OpenFile>(std::make_unique<SimOpenFile>(fd, write_fault(path)));
}

Result<std::unique_ptr<OpenFile>> SimFiles::open_append(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  if (auto held = refuse_if_held(*file, path); !held) return fail(std::move(held.error()));
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EISDIR) return fail(Error::os(win32::kAccessDenied).context(std::string(path)));
    return fail(not_found_or(errno, *file, path));
  }
  return std::unique_ptr<OpenFile>(std::make_unique<SimOpenFile>(fd, write_fault(path)));
}

Result<std::unique_ptr<ReadOnlyFile>> SimFiles::open_read_only(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  auto fd = open_regular(*file, path, st);
  if (!fd) return fail(std::move(fd.error()));
  {
    auto& registry = held_files();
    std::lock_guard lock(registry.mutex);
    if (registry.written.contains({st.st_dev, st.st_ino}))
      return fail(Error::os(win32::kSharingViolation).context(std::string(path)));
  }
  return std::unique_ptr<ReadOnlyFile>(std::make_unique<SimReadOnlyFile>(
      std::move(*fd), std::pair{st.st_dev, st.st_ino}, std::string(path)));
}

Result<std::unique_ptr<SharedReadFile>> SimFiles::open_shared_read(std::string_view path) {
  auto file = root_.map(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  auto fd = open_regular(*file, path, st);
  if (!fd) return fail(std::move(fd.error()));
  return std::unique_ptr<SharedReadFile>(
      std::make_unique<SimSharedReadFile>(std::move(*fd), std::string(path)));
}

Result<std::string> SimFiles::temporary_folder() {
  const ProcessEnvironment environment;
  for (std::string_view name : {"TMP", "TEMP", "USERPROFILE", "SystemRoot"})
    if (auto value = environment.get(name); value && !value->empty())
      return value->ends_with('\\') ? *value : *value + '\\';
  return fail(Error::os(win32::kPathNotFound, "no folder for temporary files is set"));
}

namespace {

// The drive's device, as the machine names it.
std::string volume_device(const Machine* machine, char letter) {
  if (machine)
    if (auto it = machine->volumes.find(letter); it != machine->volumes.end()) return it->second;
  return fmt::format("\\Device\\HarddiskVolume{}", letter - 'A' + 1);
}

}  // namespace

Result<std::string> SimFiles::final_path(std::string_view path, bool nt_form) {
  // The mapping has followed the links already: what is left is whether the file is there.
  auto mapped = root_.map_resolved(path);
  if (!mapped) return fail(std::move(mapped.error()));
  struct stat st {};
  if (::stat(mapped->resolved.c_str(), &st) != 0)
    return fail(not_found_or(errno, mapped->file, path));
  auto windows = root_.windows_path_of_canonical(mapped->resolved);
  if (!windows) return fail(std::move(windows.error()));
  if (!nt_form) return "\\\\?\\" + *windows;
  return volume_device(machine_.current().get(), (*windows)[0]) + windows->substr(2);
}

}  // namespace pivane::platform::sim

namespace pivane::platform::sim {

// A drive is defined when the machine names its volume or its folder exists in the root.
std::expected<std::u16string, std::uint32_t> SimFiles::query_dos_device(std::u16string_view name,
                                                                        std::uint32_t capacity) {
  constexpr std::uint32_t kFileNotFound = 2, kInsufficientBuffer = 122;
  if (name.size() != 2 || name[1] != u':' || name[0] > 0x7F ||
      !std::isalpha(static_cast<int>(name[0])))
    return std::unexpected(kFileNotFound);
  const char letter = static_cast<char>(std::toupper(static_cast<int>(name[0])));
  const auto machine = machine_.current();
  const bool named = machine && machine->volumes.contains(letter);
  std::error_code ec;
  if (!named &&
      !fs::is_directory(
          root_.path() / fmt::format("drive_{}", static_cast<char>(std::tolower(letter))), ec))
    return std::unexpected(kFileNotFound);
  const std::string device = volume_device(machine.get(), letter);
  std::u16string out(device.begin(), device.end());
  out.push_back(u'\0');
  out.push_back(u'\0');
  if (out.size() > capacity) return std::unexpected(kInsufficientBuffer);
  return out;
}

}  // namespace pivane::platform::sim
