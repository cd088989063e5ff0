// A sim machine holding program files with version resources and signatures, and the sim's
// version-resource and signature ports behind counters, so a test can tell whether an answer
// touched the file system.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/exe_metadata.hpp"
#include "platform/sim/sim_file_facts.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core::testing {

// Counts each load before forwarding it, so loads that fail are counted as well. The wrapped port
// is held by reference and must outlive this object. The counter is atomic, so loads from several
// threads are not lost.
class CountingVersions final : public platform::VersionResources {
 public:
  explicit CountingVersions(platform::VersionResources& real) : real_(real) {}
  std::expected<std::unique_ptr<platform::VersionInfoBlock>, std::uint32_t> load(
      std::string_view path) override {
    ++loads;
    return real_.load(path);
  }
  std::atomic<int> loads = 0;

 private:
  platform::VersionResources& real_;
};

// Forwards the three signature calls unchanged and counts each kind apart, so a test can tell a
// file check from a catalog search. The wrapped port must outlive it.
class CountingSignatures final : public platform::Signatures {
 public:
  explicit CountingSignatures(platform::Signatures& real) : real_(real) {}
  platform::TrustVerdict verify_file(std::string_view path) override {
    ++file_verifications;
    return real_.verify_file(path);
  }
  std::expected<std::optional<platform::CatalogMatch>, std::uint32_t> find_catalog(
      std::string_view path, std::optional<std::u16string_view> algorithm) override {
    ++catalog_searches;
    return real_.find_catalog(path, algorithm);
  }
  platform::TrustVerdict verify_catalog_member(const platform::CatalogMatch& catalog,
                                               std::u16string_view member_tag,
                                               std::string_view path) override {
    ++member_verifications;
    return real_.verify_catalog_member(catalog, member_tag, path);
  }
  // Adds three separate atomic reads, not one snapshot, so the sum is exact once no call is still
  // running.
  int calls() const { return file_verifications + catalog_searches + member_verifications; }
  std::atomic<int> file_verifications = 0;
  std::atomic<int> catalog_searches = 0;
  std::atomic<int> member_verifications = 0;

 private:
  platform::Signatures& real_;
};

// `files` is machine.json's files section; every file named in `existing` (Windows paths on
// C:) is made with a line of content.
class FileFactMachine {
 public:
  // Replaces the whole files section, so `files` has to be a complete JSON value and nothing from
  // the earlier section remains.
  FileFactMachine(const std::vector<std::string>& existing, const char* files) {
    for (const auto& path : existing) write(path, "program " + path + "\n");
    platform::sim::testing::edit_machine(
        sim.root(), [&](json::Json& m) { m["files"] = json::Json::parse(files); });
  }
  // Drops the first three characters unread, so the path must start with "C:\": "C:\Tools\a.exe"
  // becomes "Tools/a.exe" below the sim's C drive. Missing parent folders are made, and an
  // existing file is overwritten.
  void write(const std::string& windows_path, const std::string& content) {
    std::string relative = windows_path.substr(3);
    std::ranges::replace(relative, '\\', '/');
    const auto file = sim.c(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << content;
  }

  // Members are built in this order and destroyed in reverse: the sim ports need the root, the
  // counters refer to the ports, and `facts` is given the counters. Reordering them would use
  // members before they are built.
  platform::sim::testing::TempRoot sim;
  platform::sim::SimVersionResources real_versions{sim.root()};
  platform::sim::SimSignatures real_signatures{sim.root()};
  CountingVersions versions{real_versions};
  CountingSignatures signatures{real_signatures};
  ExeFacts facts{versions, signatures};
};

}  // namespace pivane::core::testing
