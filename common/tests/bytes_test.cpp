#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace pivane::bytes {
namespace {

TEST(Bytes, IntegersAreLittleEndianAtTheirOffset) {
  std::array<std::uint8_t, 16> b{};
  store_le<std::uint16_t>(b, 1, 0xBEEF);
  store_le<std::uint32_t>(b, 3, 0x01020304);
  store_le<std::int32_t>(b, 7, -2);
  store_le<std::uint64_t>(b, 8, 0x1122334455667788);  // overwrites the last byte of the i32
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 8)),
            (std::vector<std::uint8_t>{0x00, 0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0xFE}));
  EXPECT_EQ(load_le<std::uint16_t>(b, 1), 0xBEEF);
  EXPECT_EQ(load_le<std::uint32_t>(b, 3), 0x01020304u);
  EXPECT_EQ(load_le<std::uint64_t>(b, 8), 0x1122334455667788u);
  store_le<std::int32_t>(b, 0, -123456);
  EXPECT_EQ(load_le<std::int32_t>(b, 0), -123456);
  EXPECT_EQ(load_le<std::uint8_t>(b, 15), 0x11);
}

}  // namespace
}  // namespace pivane::bytes
