// A file port that hands every call to another one, for test fakes that change or watch a
// few of the calls and leave the rest to the real files.
#pragma once

#include "platform/files.hpp"

namespace pivane::platform::sim::testing {

// Deriving from this lets a fake override only the calls it cares about. Overrides see only calls
// made through this object: when the real port calls one of its own methods, that call does not
// come back here.
class PassThroughFiles : public Files {
 public:
  // Only a reference is kept, so the real port must outlive this object.
  explicit PassThroughFiles(Files& real) : real_(real) {}

  Result<std::string> read(std::string_view p, std::uint64_t max) override {
    return real_.read(p, max);
  }
  Result<> write(std::string_view p, std::string_view bytes) override {
    return real_.write(p, bytes);
  }
  Result<> replace(std::string_view from, std::string_view to) override {
    return real_.replace(from, to);
  }
  Result<> copy(std::string_view from, std::string_view to) override {
    return real_.copy(from, to);
  }
  Result<> flush_folder(std::string_view p) override { return real_.flush_folder(p); }
  Result<> remove(std::string_view p) override { return real_.remove(p); }
  Result<> create_directories(std::string_view p) override { return real_.create_directories(p); }
  Result<FileInfo> stat(std::string_view p) override { return real_.stat(p); }
  Result<> open_existing(std::string_view p) override { return real_.open_existing(p); }
  Result<std::vector<DirEntry>> list(std::string_view p) override { return real_.list(p); }
  Result<std::string> final_path(std::string_view p, bool nt) override {
    return real_.final_path(p, nt);
  }
  // Unlike its neighbours this fails with a bare error number, which passes through unchanged.
  std::expected<std::u16string, std::uint32_t> query_dos_device(std::u16string_view n,
                                                                std::uint32_t c) override {
    return real_.query_dos_device(n, c);
  }
  Result<PathEntry> entry(std::string_view p) override { return real_.entry(p); }
  // The opened file is handed on as the real port made it, so later reads and writes on it bypass
  // this class. A fake that must watch or fail those has to return a wrapper of its own; the same
  // holds for the other calls that open a file.
  Result<std::unique_ptr<OpenFile>> create_new(std::string_view p) override {
    return real_.create_new(p);
  }
  Result<std::unique_ptr<OpenFile>> create(std::string_view p) override { return real_.create(p); }
  Result<std::unique_ptr<OpenFile>> open_append(std::string_view p) override {
    return real_.open_append(p);
  }
  Result<std::unique_ptr<ReadOnlyFile>> open_read_only(std::string_view p) override {
    return real_.open_read_only(p);
  }
  Result<std::unique_ptr<SharedReadFile>> open_shared_read(std::string_view p) override {
    return real_.open_shared_read(p);
  }
  Result<std::string> temporary_folder() override { return real_.temporary_folder(); }

 protected:
  // Protected so that an override can still pass its call on to the real port.
  Files& real_;
};

}  // namespace pivane::platform::sim::testing
