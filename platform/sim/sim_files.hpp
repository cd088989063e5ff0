// The file port on the sim root's drive folders.
#pragma once

#include "platform/files.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimFiles final : public Files {
 public:
  explicit SimFiles(SimRoot root) : root_(std::move(root)), machine_(root_.machine_file()) {}

  Result<std::string> read(std::string_view path, std::uint64_t max_bytes) override;
  Result<> write(std::string_view path, std::string_view bytes) override;
  Result<> replace(std::string_view from, std::string_view to) override;
  Result<> copy(std::string_view from, std::string_view to) override;
  // fsync of the folder.
  Result<> flush_folder(std::string_view folder) override;
  Result<> remove(std::string_view path) override;
  Result<> create_directories(std::string_view path) override;
  Result<FileInfo> stat(std::string_view path) override;
  // A file that some process holds an exclusive flock on counts as opened exclusively.
  Result<> open_existing(std::string_view path) override;
  Result<std::vector<DirEntry>> list(std::string_view folder) override;
  Result<std::string> final_path(std::string_view path, bool nt_form) override;
  std::expected<std::u16string, std::uint32_t> query_dos_device(std::u16string_view name,
                                                                std::uint32_t capacity) override;
  Result<PathEntry> entry(std::string_view path) override;
  Result<std::unique_ptr<OpenFile>> create_new(std::string_view path) override;
  Result<std::unique_ptr<OpenFile>> create(std::string_view path) override;
  Result<std::unique_ptr<OpenFile>> open_append(std::string_view path) override;
  // Linux has no share modes: the files held open read-only are kept in a registry of this
  // process, and its own writes, creates, copies onto, renames and removes of them are
  // refused with 32. Other processes are not held off.
  Result<std::unique_ptr<ReadOnlyFile>> open_read_only(std::string_view path) override;
  // Holds nothing off: the sim's own writers never ask about sharing.
  Result<std::unique_ptr<SharedReadFile>> open_shared_read(std::string_view path) override;
  // TMP, then TEMP, then USERPROFILE, then the Windows folder, as the system looks.
  Result<std::string> temporary_folder() override;

 private:
  // The code the machine's file faults make every write into `path` answer.
  std::optional<std::uint32_t> write_fault(std::string_view path);

  SimRoot root_;
  // For the volume table that every device-form final path needs, and the file faults.
  LiveMachine machine_;
};

}  // namespace pivane::platform::sim
