// A JSON document in the sim root shared by several processes: reads take a shared lock,
// updates an exclusive one for the whole read-change-write, and every write goes to a
// temporary file renamed over the old one, so no reader ever sees half a document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace pivane::platform::sim {

class LockedJsonFile {
 public:
  // A document larger than `max_bytes` is refused rather than read whole.
  explicit LockedJsonFile(std::filesystem::path file, std::uint64_t max_bytes = UINT64_MAX)
      : file_(std::move(file)), max_bytes_(max_bytes) {}

  // The document; a missing file is an empty object, anything but a regular file an error.
  [[nodiscard]] Result<json::Json> read() const;
  // Reads the document, lets `change` edit it and writes it back when `change` succeeds.
  [[nodiscard]] Result<> update(const std::function<Result<>(json::Json&)>& change);

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  std::uint64_t max_bytes_;
};

// Appends one document and a line feed to a file of JSON lines in a single write, so the
// lines of several processes never mix. Texts that are not UTF-8 are written with U+FFFD.
[[nodiscard]] Result<> append_json_line(const std::filesystem::path& file, const json::Json& doc);
// The documents of a file of JSON lines in order; a missing file has none, and a line that
// does not parse is skipped.
std::vector<json::Json> read_json_lines(const std::filesystem::path& file);

}  // namespace pivane::platform::sim
