// What a fuzz target asserts beyond "no crash". A broken promise aborts with its reason in
// every build type, so the fuzzer keeps the input that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace pivane::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(std::string_view promise, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz: broken promise: %.*s\n", static_cast<int>(promise.size()),
               promise.data());
  if (!detail.empty())
    std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view promise, std::string_view detail = {}) {
  if (!holds) broken(promise, detail);
}

// True when the text ends with " at line L column C": L from 1, C from 0 (an empty input
// ends at column 0).
inline bool ends_with_position(std::string_view text) {
  auto digits_before = [&](std::size_t end) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    return start;
  };
  std::size_t column = digits_before(text.size());
  if (column == text.size() || (text[column] == '0' && column + 1 != text.size())) return false;
  constexpr std::string_view kColumn = " column ";
  if (column < kColumn.size() || text.substr(column - kColumn.size(), kColumn.size()) != kColumn)
    return false;
  std::size_t line_end = column - kColumn.size();
  std::size_t line = digits_before(line_end);
  if (line == line_end || text[line] == '0') return false;
  constexpr std::string_view kLine = " at line ";
  return line >= kLine.size() && text.substr(line - kLine.size(), kLine.size()) == kLine;
}

inline void require_position(const Error& error) {
  require(ends_with_position(error.root_cause()), "a reader's fault names its line and column",
          error.chain());
}

// Whether strict JSON (UTF-8 checked) reads the text at all: a reader of a JSON document
// never accepts what this refuses.
inline bool is_json(std::string_view text) {
  return nlohmann::json::accept(text.begin(), text.end());
}

// A folder of its own under the temporary folder, for targets that read through a sim root;
// removed when the process exits normally.
inline std::filesystem::path make_scratch_folder() {
  // Never destroyed: the exit handler that removes it runs after static destructors.
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pivane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) broken("a scratch folder can be made");
    auto* made = new std::string(std::move(pattern));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return made;
  }();
  return *folder;
}

}  // namespace pivane::fuzz
