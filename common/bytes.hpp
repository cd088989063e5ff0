// Little-endian integers at an offset of a byte buffer, the way Windows lays out its
// structures and the driver its trace payloads. The caller checks that the bytes are there.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace pivane::bytes {

template <std::integral T>
T load_le(std::span<const std::uint8_t> b, std::size_t at) {
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<std::make_unsigned_t<T>>(b[at + i]) << (8 * i);
  return static_cast<T>(v);
}

template <std::integral T>
void store_le(std::span<std::uint8_t> b, std::size_t at, T value) {
  const auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace pivane::bytes
