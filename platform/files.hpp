// The file system, addressed by Windows path texts. Errors carry the Windows error code
// (2 not found, 3 path not found, 5 access denied, 123 invalid name, ...).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace pivane::platform {

struct FileInfo {
  std::uint64_t size = 0;
  FileTime modified = 0;
  bool is_directory = false;
  // None where the file system keeps no creation time.
  std::optional<FileTime> created;
};

// What is at a path, read without following a link at its end.
enum class EntryKind { Missing, File, Folder, Link, Other };  // Other: a device, pipe or socket
struct PathEntry {
  EntryKind kind = EntryKind::Missing;
  std::uint32_t names = 0;  // of a file: how many names (hard links) it has
};

struct DirEntry {
  std::string name;  // as stored on disk
  bool is_directory = false;
};

// A file open for writing, written line by line straight to the system.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  [[nodiscard]] virtual Result<> write(std::string_view bytes) = 0;
};

// A file open for reading only, shared with readers alone: while it is open nobody can
// write, rename or delete the file, so what was read stays what is there.
class ReadOnlyFile {
 public:
  virtual ~ReadOnlyFile() = default;
  // Up to `buffer.size()` bytes from where the last read ended; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// A file open for reading that shares reading, writing and deleting with every other
// handle, so that a log its writer keeps appending to (or recreates) can be read meanwhile.
class SharedReadFile {
 public:
  virtual ~SharedReadFile() = default;
  // The length the file's metadata gives now.
  [[nodiscard]] virtual Result<std::uint64_t> length() = 0;
  // Moves the read position to a byte offset from the start.
  [[nodiscard]] virtual Result<> seek(std::uint64_t offset) = 0;
  // Up to `buffer.size()` bytes from the read position; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // Reads a whole regular file without waiting on anyone: a pipe, device or socket at the
  // path is 222 (bad file type), a folder 5, a file of more than `max_bytes` 223 (too large).
  [[nodiscard]] virtual Result<std::string> read(std::string_view path,
                                                 std::uint64_t max_bytes) = 0;
  // Creates or truncates the file, writes all bytes and flushes them to the disk before
  // returning, so a rename that follows never exposes a short file.
  [[nodiscard]] virtual Result<> write(std::string_view path, std::string_view bytes) = 0;
  // Renames `from` to `to`, replacing `to` if it exists, in one step.
  [[nodiscard]] virtual Result<> replace(std::string_view from, std::string_view to) = 0;
  // Copies a regular file (`read`'s refusals apply to `from`) and flushes the copy to the
  // disk before returning.
  [[nodiscard]] virtual Result<> copy(std::string_view from, std::string_view to) = 0;
  // Flushes a folder's entries to the disk, so a file created or renamed in it survives a
  // power cut.
  [[nodiscard]] virtual Result<> flush_folder(std::string_view folder) = 0;
  // Removes a file; a folder is not removed (error 5).
  [[nodiscard]] virtual Result<> remove(std::string_view path) = 0;
  // Creates the folder and every missing parent; an existing folder is success.
  [[nodiscard]] virtual Result<> create_directories(std::string_view path) = 0;
  [[nodiscard]] virtual Result<FileInfo> stat(std::string_view path) = 0;
  // Opens the path without asking for any access, with backup semantics so that a folder
  // opens too, and closes it again: whether something is there. A file another process
  // holds open exclusively answers 32 (sharing violation), as Windows does.
  [[nodiscard]] virtual Result<> open_existing(std::string_view path) = 0;
  [[nodiscard]] virtual Result<std::vector<DirEntry>> list(std::string_view folder) = 0;
  // The real path of an existing file or folder, links, short names and letter case
  // resolved, as the system hands it over: "\\?\C:\..." or, with `nt_form`, the device
  // form "\Device\HarddiskVolume3\...".
  [[nodiscard]] virtual Result<std::string> final_path(std::string_view path, bool nt_form) = 0;
  // QueryDosDeviceW: the targets of an MS-DOS device name such as "C:", each ending in NUL
  // and the list in another, within `capacity` UTF-16 units; the Windows error code when the
  // name is not defined (2) or the targets do not fit (122).
  virtual std::expected<std::u16string, std::uint32_t> query_dos_device(std::u16string_view name,
                                                                        std::uint32_t capacity) = 0;
  [[nodiscard]] virtual Result<PathEntry> entry(std::string_view path) = 0;
  // Creates a new file for writing. Anything already at the path, a link included, is
  // neither opened nor followed: the create fails with 80 (file exists).
  [[nodiscard]] virtual Result<std::unique_ptr<OpenFile>> create_new(std::string_view path) = 0;
  // Creates the file for writing, or empties the one there, with ordinary sharing.
  [[nodiscard]] virtual Result<std::unique_ptr<OpenFile>> create(std::string_view path) = 0;
  // Opens the file for writing at its end, creating it when missing, with ordinary sharing.
  [[nodiscard]] virtual Result<std::unique_ptr<OpenFile>> open_append(std::string_view path) = 0;
  // Opens an existing file for reading, letting others read it but not write, rename or
  // delete it while the handle lives (their attempts fail with 32, sharing violation).
  [[nodiscard]] virtual Result<std::unique_ptr<ReadOnlyFile>> open_read_only(
      std::string_view path) = 0;
  // Opens an existing regular file for reading, sharing read, write and delete access.
  [[nodiscard]] virtual Result<std::unique_ptr<SharedReadFile>> open_shared_read(
      std::string_view path) = 0;
  // The folder for temporary files as the system names it for this user, ending in "\\".
  [[nodiscard]] virtual Result<std::string> temporary_folder() = 0;
};

// Reads the rest of an open file through `buffer`, handing each piece read to `take`.
template <class Take>
[[nodiscard]] Result<> read_chunks(ReadOnlyFile& file, std::span<char> buffer, Take&& take) {
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return {};
    take(std::string_view(buffer.data(), *n));
  }
}

}  // namespace pivane::platform
