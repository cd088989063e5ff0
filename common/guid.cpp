/*
 * Converts a Guid to text and to and from its 16 in-memory bytes, and makes random ones. to_bytes
 * and from_bytes are inverses that store the first three fields low byte first, whereas to_text
 * prints those fields as numbers, so the bytes do not follow the order of the printed digits.
 * random_guid fills 16 bytes, passes them through from_bytes and then overwrites the version and
 * variant bits.
 */
#include "common/guid.hpp"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <fmt/format.h>

namespace pivane {

std::string to_text(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::array<std::uint8_t, 16> to_bytes(const Guid& g) {
  std::array<std::uint8_t, 16> b{};
  // Shifting gives the same bytes whatever the host's own byte order: 0xF406F15A becomes 5A F1 06
  // F4.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<std::uint8_t>(g.data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<std::uint8_t>(g.data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = g.data4[i];
  return b;
}

Guid from_bytes(const std::array<std::uint8_t, 16>& b) {
  Guid g;
  g.data1 = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
            (std::uint32_t{b[3]} << 24);
  g.data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  g.data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

Result<Guid> random_guid() {
  std::array<std::uint8_t, 16> b{};
#ifdef _WIN32
  const auto status = BCryptGenRandom(nullptr, b.data(), static_cast<ULONG>(b.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0)
    return fail(
        Error(fmt::format("Failed to generate a GUID: the random source failed (status {:#x})",
                          static_cast<std::uint32_t>(status))));
#else
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may deliver fewer bytes than asked for, so each call asks for the rest, starting
    // behind what has arrived.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(
          fmt::format("Failed to generate a GUID: the random source failed (errno {})", errno)));
    }
    got += static_cast<std::size_t>(n);
  }
#endif
  Guid g = from_bytes(b);
  // Fixed bits replace random ones: a data3 of 0xABCD becomes 0x4BCD, and a data4[0] of 0xFF
  // becomes 0xBF.
  g.data3 = static_cast<std::uint16_t>((g.data3 & 0x0FFF) | 0x4000);   // version 4
  g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

}  // namespace pivane
