/*
 * Carries out whole-file reads and writes, copies, renames, folder work and path queries on Win32
 * handles. Paths that go to a Windows call as file names pass through file_path_of first, and the
 * calls that need a handle go through open_handle. The three small file classes own the handle
 * they are given and keep the path for error texts. Reads share read_some; writes share write_all,
 * which loops through write_whole. Failures come back as Result values holding the Windows error
 * code, so that code has to be picked up before another system call overwrites it.
 */
#include "platform/win32/win32_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

// Each pass drops the bytes already taken: with 10 bytes and a first write of 4, the second call
// gets the remaining 6. Empty input succeeds without calling write_some. On failure the earlier
// pieces stay written, and the count is not reported.
Result<> write_whole(std::string_view bytes,
                     const std::function<Result<std::size_t>(std::string_view)>& write_some) {
  while (!bytes.empty()) {
    auto wrote = write_some(bytes);
    if (!wrote) return fail(std::move(wrote.error()));
    if (*wrote == 0) return fail("failed to write whole buffer");
    // The bound keeps a count larger than the piece from cutting past its end, which remove_prefix
    // does not allow.
    bytes.remove_prefix(std::min(*wrote, bytes.size()));
  }
  return {};
}

namespace {

// ReadFile and WriteFile take at most a DWORD at a time; stay well below it.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

Error path_error(DWORD code, std::string_view path) { return os_error(code, path); }

Result<UniqueHandle> open_handle(std::string_view path, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags) {
  // The temporary wide string lives until the end of this full expression, so its pointer stays
  // valid for the whole CreateFileW call. The null security attributes make the handle one that
  // child processes do not inherit.
  UniqueHandle h(
      CreateFileW(file_path_of(path).c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!h) return fail(last_error(path));
  return h;
}

// Only a file on a disk: reading a pipe, a console or another device could wait forever.
Result<> require_disk_file(HANDLE h, std::string_view path) {
  // FILE_TYPE_UNKNOWN is returned both for a failed query and for a type that is really unknown;
  // only the last error tells them apart. The first is reported with its own code, the second as a
  // bad file type.
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK) return {};
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(last_error(path));
  return fail(path_error(win32::kBadFileType, path));
}

// Opens an existing file for reading as `read` and `copy` do; a folder fails with 5 because
// it is opened without backup semantics.
Result<UniqueHandle> open_regular(std::string_view path, DWORD share) {
  // The caller picks the sharing: kShareAll lets writers carry on, while FILE_SHARE_READ makes the
  // open fail when someone already has the file open for writing.
  auto h = open_handle(path, GENERIC_READ, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  // Only a pipe has instances to be busy.
  if (!h && h.error().os_code() == ERROR_PIPE_BUSY)
    return fail(path_error(win32::kBadFileType, path));
  if (!h) return h;
  // The type can be asked only of an open handle, so this check comes after the open but before
  // the handle is handed out for reading.
  if (auto disk = require_disk_file(h->get(), path); !disk) return fail(std::move(disk.error()));
  return h;
}

// Asks the handle rather than the path, so the answer belongs to the file that is open even if the
// name has since been given to another.
Result<std::uint64_t> size_of(HANDLE h, std::string_view path) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return fail(last_error(path));
  return static_cast<std::uint64_t>(size.QuadPart);
}

// One ReadFile at the handle's current position, which moves on by the count returned. Fewer bytes
// than asked is normal; 0 for a non-empty buffer means the end of the file, and the loops in read
// and copy stop on it.
Result<std::size_t> read_some(HANDLE h, std::span<char> buffer, std::string_view path) {
  DWORD got = 0;
  // The bound comes before the cast: a 5 GiB buffer would otherwise be cut to its low 32 bits and
  // ask for 1 GiB by accident, and one of exactly 4 GiB would ask for 0 and look like the end of
  // the file.
  const auto want = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  if (!ReadFile(h, buffer.data(), want, &got, nullptr)) return fail(last_error(path));
  return got;
}

Result<> write_all(HANDLE h, std::string_view bytes, std::string_view path) {
  return write_whole(bytes, [&](std::string_view piece) -> Result<std::size_t> {
    DWORD wrote = 0;
    // A piece above 1 GiB is written in part here; write_whole calls again with the rest, so 2.5
    // GiB takes at least three writes.
    const auto want = static_cast<DWORD>(std::min(piece.size(), kMaxTransfer));
    if (!WriteFile(h, piece.data(), want, &wrote, nullptr)) return fail(last_error(path));
    return wrote;
  });
}

// Flushes and closes, so that a failure of either is seen.
Result<> flush_and_close(UniqueHandle h, std::string_view path) {
  // WriteFile may succeed while the data is still in the system's cache, so a disk error can show
  // up only here.
  if (!FlushFileBuffers(h.get())) return fail(last_error(path));
  // release gives up ownership before the close, so the destructor does not close the same handle
  // value a second time.
  if (!CloseHandle(h.release())) return fail(last_error(path));
  return {};
}

// Successive writes follow one another because the handle keeps the file position. Nothing here
// flushes, so a successful write means the system took the bytes, not that they are on the disk.
class Win32OpenFile final : public OpenFile {
 public:
  Win32OpenFile(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<> write(std::string_view bytes) override { return write_all(h_.get(), bytes, path_); }

 private:
  UniqueHandle h_;
  std::string path_;
};

// Reads forward only, from the start of the file, each read going on where the last one stopped.
class Win32ReadOnlyFile final : public ReadOnlyFile {
 public:
  Win32ReadOnlyFile(UniqueHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    return read_some(h_.get(), buffer, path_);
  }

 private:
  UniqueHandle h_;
  std::string path_;
};

// Adds a movable position to sequential reading. The file may be changed by others while it is
// open, so length asks the system on each call, and a length taken earlier may no longer hold when
// read runs.
class Win32SharedReadFile final : public SharedReadFile {
 public:
  Win32SharedReadFile(UniqueHandle h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}
  Result<std::uint64_t> length() override { return size_of(h_.get(), path_); }
  Result<> seek(std::uint64_t offset) override {
    // Windows takes a signed 64-bit offset. Anything above 2^63 - 1 would turn negative in the
    // cast below, so it is refused first.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
      return fail(path_error(win32::kInvalidParameter, path_));
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    // Moving past the end is not an error; a read from there returns 0 bytes.
    if (!SetFilePointerEx(h_.get(), to, nullptr, FILE_BEGIN)) return fail(last_error(path_));
    return {};
  }
  Result<std::size_t> read(std::span<char> buffer) override {
    return read_some(h_.get(), buffer, path_);
  }

 private:
  UniqueHandle h_;
  std::string path_;
};

// The common end of create_new, create and open_append, which differ in access, disposition and
// flags. The path is copied because the file object may outlive the caller's text.
Result<std::unique_ptr<OpenFile>> open_for_writing(std::string_view path, DWORD access, DWORD share,
                                                   DWORD disposition, DWORD flags) {
  auto h = open_handle(path, access, share, disposition, flags);
  if (!h) return fail(std::move(h.error()));
  return std::unique_ptr<OpenFile>(
      std::make_unique<Win32OpenFile>(std::move(*h), std::string(path)));
}

// The folder a path names, without its last component; none at a root.
std::optional<std::wstring> parent_of(std::wstring_view path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
  // Traced: "C:\a\b" gives "C:\a"; "C:\a" is cut to "C:" and gets its separator back as "C:\";
  // "C:\" has lost its trailing separator above, has none left to cut at, and gives none. A bare
  // name such as "a" gives none too.
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos || cut == 0) return std::nullopt;
  std::wstring_view parent = path.substr(0, cut);
  // "C:" alone would mean the drive's current folder.
  if ((parent.size() == 2 && parent[1] == L':') ||
      (parent.size() == 6 && parent.starts_with(L"\\\\?\\") && parent[5] == L':'))
    return std::wstring(parent) + L'\\';
  // Nothing to make above "\\server\share" or "\\?\C:".
  if (parent == L"\\\\?" || parent == L"\\\\." || parent == L"\\") return std::nullopt;
  return std::wstring(parent);
}

DWORD attributes_at(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool is_folder_attributes(DWORD attributes) {
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// 0 when the folder exists afterwards, else the Windows error code.
DWORD make_folders(const std::wstring& path, int depth) {
  // Works from the deepest folder up, then back down. For "C:\a\b\c" where only "C:\a" exists,
  // making c fails with "path not found", the recursion makes "C:\a\b", and c is tried again. An
  // existing folder ends it at once with 0; an existing file gives ERROR_ALREADY_EXISTS, which the
  // level below translates.
  const DWORD before = attributes_at(path);
  if (before != INVALID_FILE_ATTRIBUTES)
    return is_folder_attributes(before) ? 0 : ERROR_ALREADY_EXISTS;
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  DWORD code = GetLastError();
  // Only a missing parent is worth climbing for; other errors would come back the same. The depth
  // limit bounds the recursion on a path with very many components.
  if (code == ERROR_PATH_NOT_FOUND && depth < 512) {
    const auto parent = parent_of(path);
    if (!parent) return code;
    // A file on the way means the path's folder cannot be found.
    if (DWORD up = make_folders(*parent, depth + 1))
      return up == ERROR_ALREADY_EXISTS ? ERROR_PATH_NOT_FOUND : up;
    if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
    code = GetLastError();
  }
  // Someone else may have made it meanwhile.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED)
    if (is_folder_attributes(attributes_at(path))) return 0;
  return code;
}

}  // namespace

// Names shorter than MAX_PATH, and those already starting with "\\?\" or "\\.\", go through
// unchanged. If the absolute form cannot be found, the plain name is returned, leaving the call
// that uses it to report the error.
std::wstring file_path_of(std::string_view path) {
  std::wstring name = wide(path);
  if (name.size() < MAX_PATH || name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\"))
    return name;
  // The prefix switches off Windows' own tidying of names, so "/", "." and ".." have to be
  // resolved here first. Called without a buffer, the function returns the size needed, terminator
  // included.
  const DWORD need = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (need == 0) return name;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(name.c_str(), need, full.data(), nullptr);
  // A successful second call returns the length without the terminator, thus less than need. A
  // larger value means the full path grew in between, as when the current folder changed under a
  // relative name.
  if (got == 0 || got >= need) return name;
  full.resize(got);
  // "\\server\share\f" becomes "\\?\UNC\server\share\f": the two leading backslashes are replaced,
  // not kept.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<std::string> Win32Files::read(std::string_view path, std::uint64_t max_bytes) {
  auto h = open_regular(path, kShareAll);
  if (!h) return fail(std::move(h.error()));
  auto size = size_of(h->get(), path);
  if (!size) return fail(std::move(size.error()));
  // Refuses an oversized file before any memory is set aside for it.
  if (*size > max_bytes) return fail(path_error(win32::kFileTooLarge, path));
  // Sized from the file, one more byte to see the end; a file that grows meanwhile still
  // reads whole, up to the bound.
  const std::uint64_t cap = max_bytes < UINT64_MAX ? max_bytes + 1 : max_bytes;
  // For a 10-byte file and a bound of 100, cap is 101 and the buffer 11: the first read fills 10,
  // the next finds room for one more, returns 0 and ends the loop. An empty file gets a 1-byte
  // buffer, so the read is never asked for nothing.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(*size + 1, cap)), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // A full buffer at cap holds one byte more than max_bytes allows, so the file outgrew the
      // bound after its size was taken. Below cap the buffer roughly doubles, 11 to 23 for
      // instance.
      if (used >= cap) return fail(path_error(win32::kFileTooLarge, path));
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * 2 + 1, cap)));
    }
    auto n = read_some(h->get(), std::span(out).subspan(used), path);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  if (used > max_bytes) return fail(path_error(win32::kFileTooLarge, path));
  out.resize(used);
  return out;
}

Result<> Win32Files::write(std::string_view path, std::string_view bytes) {
  // CREATE_ALWAYS empties an existing file as it opens, so the old content is gone even if a later
  // write fails. FILE_SHARE_READ keeps other writers out meanwhile.
  auto h = open_handle(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return fail(std::move(h.error()));
  if (auto wrote = write_all(h->get(), bytes, path); !wrote) return wrote;
  return flush_and_close(std::move(*h), path);
}

Result<> Win32Files::replace(std::string_view from, std::string_view to) {
  // A folder is never replaced by a file.
  if (is_folder_attributes(attributes_at(file_path_of(to))))
    return fail(path_error(win32::kAccessDenied, to));
  // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning into
  // a copy and a delete.
  if (!MoveFileExW(file_path_of(from).c_str(), file_path_of(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(last_error(fmt::format("renaming {} to {}", from, to)));
  return {};
}

// The target is opened with OPEN_ALWAYS, which leaves its content alone, and is emptied only after
// all checks have passed; CREATE_ALWAYS would empty it before them. A target that was missing
// stays behind, empty or partly filled, when a later step fails.
Result<> Win32Files::copy(std::string_view from, std::string_view to) {
  auto in = open_regular(from, kShareAll);
  if (!in) return fail(std::move(in.error()));
  // The reparse point itself is opened, never its target: a link or a folder at `to` is
  // refused before anything is written.
  auto out = open_handle(to, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!out) return fail(std::move(out.error()));
  // Asked of the open handle, so the answer is about the very object that would be written,
  // whatever happens to the name meanwhile.
  auto attributes = attributes_of(out->get(), to);
  if (!attributes) return fail(std::move(attributes.error()));
  if (attributes->FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return fail(path_error(win32::kAccessDenied, to));
  if (auto disk = require_disk_file(out->get(), to); !disk) return disk;
  // Emptying a file copied onto itself, under another name or a second one, would lose it.
  BY_HANDLE_FILE_INFORMATION source{}, target{};
  // Volume serial number and file index together identify a file, so hard links and different
  // spellings of a path compare equal. Both handles stay open during the comparison. The sharing
  // modes alone would not catch this case, since the target's handle allows readers.
  if (!GetFileInformationByHandle(in->get(), &source)) return fail(last_error(from));
  if (!GetFileInformationByHandle(out->get(), &target)) return fail(last_error(to));
  if (source.dwVolumeSerialNumber == target.dwVolumeSerialNumber &&
      source.nFileIndexHigh == target.nFileIndexHigh &&
      source.nFileIndexLow == target.nFileIndexLow)
    return fail(path_error(win32::kSharingViolation, to));
  // Zeroed, it stands for an end of file at offset 0, which cuts the target to nothing.
  FILE_END_OF_FILE_INFO empty{};
  if (!SetFileInformationByHandle(out->get(), FileEndOfFileInfo, &empty, sizeof empty))
    return fail(last_error(to));
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    auto n = read_some(in->get(), buffer, from);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto wrote = write_all(out->get(), std::string_view(buffer.data(), *n), to); !wrote)
      return wrote;
  }
  return flush_and_close(std::move(*out), to);
}

Result<> Win32Files::flush_folder(std::string_view folder) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. The same call opens a plain
  // file as well, hence the attribute check below.
  auto h = open_handle(folder, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return fail(std::move(h.error()));
  auto attributes = attributes_of(h->get(), folder);
  if (!attributes) return fail(std::move(attributes.error()));
  if (!(attributes->FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(path_error(win32::kDirectory, folder));
  if (!FlushFileBuffers(h->get())) return fail(last_error(folder));
  return {};
}

Result<> Win32Files::remove(std::string_view path) {
  // DeleteFileW takes files only; a folder at the path is an error.
  if (!DeleteFileW(file_path_of(path).c_str())) return fail(last_error(path));
  return {};
}

Result<> Win32Files::create_directories(std::string_view path) {
  // Success covers a folder that was there already. A failure further up is reported with the full
  // path asked for, not with the ancestor that failed.
  if (DWORD code = make_folders(file_path_of(path), 0)) return fail(path_error(code, path));
  return {};
}

Result<FileInfo> Win32Files::stat(std::string_view path) {
  // Access 0 asks for attributes only, so it needs no right to read the content and does not clash
  // with the sharing of those who have the file open.
  auto h = open_handle(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return fail(std::move(h.error()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) return fail(last_error(path));
  FileInfo out;
  out.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  out.size = out.is_directory
                 ? 0
                 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modified = from_filetime(info.ftLastWriteTime);
  // A file system that keeps no creation time reports zero; created then stays as FileInfo
  // initialises it.
  if (info.ftCreationTime.dwLowDateTime != 0 || info.ftCreationTime.dwHighDateTime != 0)
    out.created = from_filetime(info.ftCreationTime);
  return out;
}

Result<> Win32Files::open_existing(std::string_view path) {
  // Opening is the whole test: the handle is dropped on return, and a file and a folder both pass.
  auto h = open_handle(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return fail(std::move(h.error()));
  return {};
}

Result<std::vector<DirEntry>> Win32Files::list(std::string_view folder) {
  const std::wstring name = file_path_of(folder);
  // A missing folder is "path not found" and a file "not a folder", whichever error the
  // search itself would give.
  const DWORD attributes = attributes_at(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return fail(path_error(code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code, folder));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(path_error(win32::kDirectory, folder));
  std::wstring pattern = name;
  // "C:\" becomes "C:\*" and "C:\a" becomes "C:\a\*"; a doubled separator would not be tidied away
  // under the "\\?\" prefix.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (search == INVALID_HANDLE_VALUE) {
    // An empty drive root has not even "." in it.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return fail(last_error(folder));
  }
  for (;;) {
    const std::wstring_view entry = found.cFileName;
    if (entry != L"." && entry != L"..")
      out.push_back({narrow(entry), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    if (!FindNextFileW(search, &found)) break;
  }
  // Read before FindClose, which may overwrite it. The loop also ends on a real failure, and then
  // the entries gathered so far are dropped rather than returned as a complete list.
  const DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return fail(path_error(code, folder));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> Win32Files::final_path(std::string_view path, bool nt_form) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links are followed and the name returned is
  // that of the target.
  auto h = open_handle(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return fail(std::move(h.error()));
  const DWORD flags = FILE_NAME_NORMALIZED | (nt_form ? VOLUME_NAME_NT : VOLUME_NAME_DOS);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    // On success n leaves out the terminator and is below the buffer size. The loop goes round
    // again because a rename between two calls can make the path longer still.
    const DWORD n =
        GetFinalPathNameByHandleW(h->get(), out.data(), static_cast<DWORD>(out.size()), flags);
    if (n == 0) return fail(last_error(path));
    // Too small: n is the size needed, its terminator included.
    if (n >= out.size()) {
      out.resize(n);
      continue;
    }
    out.resize(n);
    return narrow(out);
  }
}

std::expected<std::u16string, std::uint32_t> Win32Files::query_dos_device(std::u16string_view name,
                                                                          std::uint32_t capacity) {
  const std::wstring device(name.begin(), name.end());
  // At least one element, so there is a buffer even for capacity 0, when a null pointer is passed
  // instead. A buffer that is too small is not enlarged here: the raw error goes back and the
  // caller chooses a new capacity.
  std::wstring targets(std::max<std::uint32_t>(capacity, 1), L'\0');
  const DWORD n = QueryDosDeviceW(device.c_str(), capacity ? targets.data() : nullptr, capacity);
  if (n == 0) return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
  // n counts the null characters that end each target and the list itself, so they are part of the
  // returned text.
  return std::u16string(targets.begin(), targets.begin() + n);
}

Result<PathEntry> Win32Files::entry(std::string_view path) {
  auto h = open_handle(path, 0, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) {
    // A missing path is an answer, not a failure: it yields a default PathEntry.
    if (h.error().is_not_found()) return PathEntry{};
    return fail(std::move(h.error()));
  }
  if (GetFileType(h->get()) != FILE_TYPE_DISK) return PathEntry{EntryKind::Other};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) return fail(last_error(path));
  // Tested before the folder bit, because a junction or a link to a folder carries both.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathEntry{EntryKind::Link};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PathEntry{EntryKind::Folder};
  return PathEntry{EntryKind::File, info.nNumberOfLinks};
}

Result<std::unique_ptr<OpenFile>> Win32Files::create_new(std::string_view path) {
  // Without following a reparse point, a link at the path is a name that exists.
  auto made = open_for_writing(path, GENERIC_WRITE, kShareAll, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  // Brings both "already exists" codes down to one, so a caller has a single code to test for.
  if (!made && made.error().os_code() == ERROR_ALREADY_EXISTS)
    return fail(path_error(win32::kFileExists, path));
  return made;
}

Result<std::unique_ptr<OpenFile>> Win32Files::create(std::string_view path) {
  return open_for_writing(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

// An existing file keeps its bytes and a missing one is created empty. FILE_WRITE_DATA is left out
// on purpose: with it, writes would go to the handle's position instead of the end.
Result<std::unique_ptr<OpenFile>> Win32Files::open_append(std::string_view path) {
  // Append access alone: every write lands at the end, whoever else appends.
  return open_for_writing(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL);
}

Result<std::unique_ptr<ReadOnlyFile>> Win32Files::open_read_only(std::string_view path) {
  // Sharing only reading makes this fail while a writer has the file open, and keeps writers,
  // renames and deletion out for as long as the returned object holds the handle.
  auto h = open_regular(path, FILE_SHARE_READ);
  if (!h) return fail(std::move(h.error()));
  return std::unique_ptr<ReadOnlyFile>(
      std::make_unique<Win32ReadOnlyFile>(std::move(*h), std::string(path)));
}

Result<std::unique_ptr<SharedReadFile>> Win32Files::open_shared_read(std::string_view path) {
  auto h = open_regular(path, kShareAll);
  if (!h) return fail(std::move(h.error()));
  return std::unique_ptr<SharedReadFile>(
      std::make_unique<Win32SharedReadFile>(std::move(*h), std::string(path)));
}

Result<std::string> Win32Files::temporary_folder() {
  std::wstring out(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(out.size()), out.data());
    if (n == 0) return fail(last_error("finding the folder for temporary files"));
    // Too small: n is the size needed, its terminator included.
    if (n >= out.size()) {
      out.resize(n);
      continue;
    }
    out.resize(n);
    // Callers can append a file name directly, whether or not the system's text ended in a
    // separator.
    if (out.empty() || out.back() != L'\\') out += L'\\';
    return narrow(out);
  }
}

}  // namespace pivane::platform::w32
