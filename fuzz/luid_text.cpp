// The LUID texts the page sends: an optional "+" and decimal digits up to the largest 64-bit
// number, told apart here with std::from_chars, and the decimal text the app writes a LUID
// in (std::to_string) reading back to the same number.
#include <charconv>
#include <optional>
#include <string>

#include "app/command/luid_text.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace pivane;

std::optional<std::uint64_t> expected_luid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void require_round_trip(std::uint64_t luid) {
  const std::string text = std::to_string(luid);
  fuzz::require(command::parse_luid_text(text) == luid, "a LUID's decimal text reads to the LUID",
                text);
  fuzz::require(command::parse_luid_text("+" + text) == luid,
                "a LUID's text with a plus reads to the LUID", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto luid = command::parse_luid_text(text);
  fuzz::require(luid == expected_luid(text),
                "a LUID text reads as a plus and decimal digits up to 2^64 - 1", text);
  if (luid) require_round_trip(*luid);
  // Any eight bytes as a LUID.
  if (size >= 8) {
    std::uint64_t any = 0;
    for (int i = 0; i < 8; ++i) any = any << 8 | data[i];
    require_round_trip(any);
  }
  return 0;
}
