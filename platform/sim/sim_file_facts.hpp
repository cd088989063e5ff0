// Version resources and signatures of program files on the simulated machine, both from the
// facts machine.json's `files[]` keeps of them. A file is found through the drive mapping, so
// it must exist in the root; its facts are those of the entry naming the same file.
#pragma once

#include "platform/signatures.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/version_resources.hpp"

namespace pivane::platform::sim {

// A file's version resource block, laid out as the system's queries answer: the translation
// table as little-endian pairs, string values as UTF-16LE units with their terminator, and a
// VS_FIXEDFILEINFO with the file version (the product version is the same).
class SimVersionResources final : public VersionResources {
 public:
  explicit SimVersionResources(SimRoot root)
      : root_(std::move(root)), machine_(root_.machine_file()) {}
  // 2 for a missing file, 5 for a folder, 123 for a path the mapping refuses, 1813 for a file
  // without facts or without a version resource.
  std::expected<std::unique_ptr<VersionInfoBlock>, std::uint32_t> load(
      std::string_view path) override;

 private:
  SimRoot root_;
  LiveMachine machine_;
};

// The embedded signature is the file's `signer` with its `trust_result`; catalogs hold the
// file's real hash (SHA-256, or SHA-1 for the administrator's default algorithm) as the
// file's `catalogs[]` say.
class SimSignatures final : public Signatures {
 public:
  explicit SimSignatures(SimRoot root) : root_(std::move(root)), machine_(root_.machine_file()) {}
  TrustVerdict verify_file(std::string_view path) override;
  std::expected<std::optional<CatalogMatch>, std::uint32_t> find_catalog(
      std::string_view path, std::optional<std::u16string_view> algorithm) override;
  TrustVerdict verify_catalog_member(const CatalogMatch& catalog, std::u16string_view member_tag,
                                     std::string_view path) override;

 private:
  SimRoot root_;
  LiveMachine machine_;
};

}  // namespace pivane::platform::sim
