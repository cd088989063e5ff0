// The file port on the Win32 file calls. Paths are Windows path texts handed to the wide
// calls as they are; one of MAX_PATH or more is made absolute and given the "\\?\" prefix so
// that it opens without the process opting in to long paths.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace pivane::platform::w32 {

// The UTF-16 name to open a path by, long paths prefixed as above.
std::wstring file_path_of(std::string_view path);

// Hands `bytes` to `write_some` (one WriteFile: the count it took, or its failure) until all
// are taken. A write that succeeds taking nothing fails, where retrying it would spin for ever.
[[nodiscard]] Result<> write_whole(
    std::string_view bytes, const std::function<Result<std::size_t>(std::string_view)>& write_some);

class Win32Files final : public Files {
 public:
  Win32Files() = default;

  // Shares reading, writing and deleting, so that a writer's replacing rename is never held
  // off by a reader; only a file on a disk (GetFileType) is read.
  Result<std::string> read(std::string_view path, std::uint64_t max_bytes) override;
  Result<> write(std::string_view path, std::string_view bytes) override;
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
  Result<> replace(std::string_view from, std::string_view to) override;
  // Copies through the two handles, never writing through a link planted at `to` (error 5);
  // a copy onto the same file under any of its names is refused (32).
  Result<> copy(std::string_view from, std::string_view to) override;
  // FlushFileBuffers on the folder's own handle, which needs write access to the folder.
  Result<> flush_folder(std::string_view folder) override;
  Result<> remove(std::string_view path) override;
  Result<> create_directories(std::string_view path) override;
  // Follows links, as the handle it reads through does.
  Result<FileInfo> stat(std::string_view path) override;
  Result<> open_existing(std::string_view path) override;
  // Sorted by name, "." and ".." left out.
  Result<std::vector<DirEntry>> list(std::string_view folder) override;
  Result<std::string> final_path(std::string_view path, bool nt_form) override;
  std::expected<std::u16string, std::uint32_t> query_dos_device(std::u16string_view name,
                                                                std::uint32_t capacity) override;
  // Every reparse point (symbolic link, junction, ...) counts as a link; a pipe or a device
  // is Other.
  Result<PathEntry> entry(std::string_view path) override;
  // With the sharing of `create`.
  Result<std::unique_ptr<OpenFile>> create_new(std::string_view path) override;
  // Ordinary sharing: others may read and write the file, and rename or delete it, while it
  // is open; a read-only opener is held off, as it holds off writers.
  Result<std::unique_ptr<OpenFile>> create(std::string_view path) override;
  Result<std::unique_ptr<OpenFile>> open_append(std::string_view path) override;
  Result<std::unique_ptr<ReadOnlyFile>> open_read_only(std::string_view path) override;
  Result<std::unique_ptr<SharedReadFile>> open_shared_read(std::string_view path) override;
  // GetTempPathW.
  Result<std::string> temporary_folder() override;
};

}  // namespace pivane::platform::w32
