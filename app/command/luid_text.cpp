#include "app/command/luid_text.hpp"

#include <limits>

namespace pivane::command {

// By hand: std::from_chars refuses the "+" the page may send, and strtoull would take
// leading white space and a "-" (wrapping the value round).
std::optional<std::uint64_t> parse_luid_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace pivane::command
