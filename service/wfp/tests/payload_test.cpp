#include "service/wfp/provider_context.hpp"

#include <gtest/gtest.h>

namespace pivane::service::wfp {
namespace {

Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(SteeringPayload, DivertOverIpv4IsByteExact) {
  Bytes expected = hex({0x31, 0x4E, 0x56, 0x50, 0x01, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00,
                        0x00, 0x0A, 0x01, 0x02, 0x03, 0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0});
  EXPECT_EQ(build_divert_payload(SourceV4{*rules::parse_ipv4("10.1.2.3")}, 7), expected);
}

TEST(SteeringPayload, DivertOverIpv6CarriesTheScopeIdLittleEndian) {
  // A global address still carries the scope id the adapter reports.
  auto address = *rules::parse_ipv6("2001:db8::1");
  Bytes b = build_divert_payload(SourceV6{address, 0x0A0B0C0D}, 1199);
  ASSERT_EQ(b.size(), kSteeringContextSize);
  EXPECT_EQ(b[5], 0);  // Divert
  EXPECT_EQ(b[6], 6);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), hex({0xAF, 0x04, 0x00, 0x00}));  // 1199
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 28),
            Bytes(address.bytes.begin(), address.bytes.end()));
  EXPECT_EQ(Bytes(b.begin() + 28, b.end()), hex({0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST(SteeringPayload, SystemRoutedAndBlockNameOnlyTheRule) {
  struct Case {
    Bytes payload;
    int kind;
  };
  const Case cases[] = {{build_system_routed_payload(1199), 1}, {build_block_payload(1199), 2}};
  for (const auto& c : cases) {
    Bytes expected =
        hex({0x31, 0x4E, 0x56, 0x50, 0x01, c.kind, 0x00, 0x00, 0xAF, 0x04, 0x00, 0x00});
    expected.resize(32, 0);
    EXPECT_EQ(c.payload, expected);
    EXPECT_EQ(c.payload.capacity(), 32u);
  }
}

}  // namespace
}  // namespace pivane::service::wfp
