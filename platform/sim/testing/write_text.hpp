// Writes a file of a sim root that a running program may be watching or reading.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace pivane::platform::sim::testing {

// The new text appears in one step: a watcher never sees the file emptied or half written,
// which it would take for a change of its own.
inline void write_text(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace pivane::platform::sim::testing
