// SHA-1, which Windows uses to derive service SIDs from service names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pivane::platform::sim {

std::array<std::uint8_t, 20> sha1(std::string_view bytes);

}  // namespace pivane::platform::sim
