// A JSON document in the sim root shared by several processes: reads take a shared lock,
// updates an exclusive one for the whole read-change-write, and every write goes to a
// temporary file renamed over the old one, so no reader ever sees half a document.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace pivane::platform::sim {

class LockedJsonFile {
 public:
  explicit LockedJsonFile(std::filesystem::path file) : file_(std::move(file)) {}

  // The document; a missing file is an empty object.
  [[nodiscard]] Result<json::Json> read() const;
  // Reads the document, lets `change` edit it and writes it back when `change` succeeds.
  [[nodiscard]] Result<> update(const std::function<Result<>(json::Json&)>& change);

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Appends one document and a line feed to a file of JSON lines in a single write, so the
// lines of several processes never mix. Texts that are not UTF-8 are written with U+FFFD.
[[nodiscard]] Result<> append_json_line(const std::filesystem::path& file, const json::Json& doc);
// The documents of a file of JSON lines in order; a missing file has none, and a line that
// does not parse is skipped.
std::vector<json::Json> read_json_lines(const std::filesystem::path& file);

}  // namespace pivane::platform::sim
