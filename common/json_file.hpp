// The JSON file save: pretty JSON with a two-space indent written to a sibling file with the
// extension "json.tmp", flushed, then renamed over the target. A failure at any step leaves
// the old file whole and removes the temporary file.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/files.hpp"

namespace pivane::json {

// The pretty text of a document; non-ASCII text is written as UTF-8. Error for text that
// is not valid UTF-8.
[[nodiscard]] Result<std::string> to_pretty(const Json& document);
[[nodiscard]] Result<std::string> to_pretty(const OrderedJson& document);

[[nodiscard]] Result<> save_text_file(platform::Files& files, std::string_view path,
                                      std::string_view text);
[[nodiscard]] Result<> save_file(platform::Files& files, std::string_view path,
                                 const Json& document);
[[nodiscard]] Result<> save_file(platform::Files& files, std::string_view path,
                                 const OrderedJson& document);

}  // namespace pivane::json
