// The page writes an interface LUID as decimal text, since a JavaScript number cannot hold
// every 64-bit value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pivane::command {

// An optional single "+", then one or more ASCII digits and nothing else, at most
// 18446744073709551615. No "-", no white space, no other characters: none otherwise.
std::optional<std::uint64_t> parse_luid_text(std::string_view text);

}  // namespace pivane::command
