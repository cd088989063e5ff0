#include "common/steering_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/filtering.hpp"

namespace pivane {
namespace {

using Layout = std::array<std::uint8_t, 16>;

// The in-memory layout the driver reads: the first three fields little-endian.
TEST(SteeringKeys, EveryKeyIsByteExact) {
  auto key = [](std::uint8_t first, std::uint8_t last) {
    return Layout{0x5A, 0xF1, 0x06, first, 0xBA, 0x23, 0x27, 0x4C,
                  0xA9, 0x41, 0x3F, 0x81,  0x56, 0x9B, 0xE0, last};
  };
  struct Case {
    const char* name;
    Guid guid;
    Layout bytes;
  };
  const Case cases[] = {
      {"provider", steering::kProviderKey, key(0xF4, 0xE3)},
      {"sublayer auth-connect", steering::kSublayerAuthConnect, key(0x14, 0xE4)},
      {"sublayer connect-redirect", steering::kSublayerConnectRedirect, key(0x64, 0xDC)},
      {"sublayer flow-established", steering::kSublayerFlowEstablished, key(0x84, 0xDE)},
      {"sublayer outbound-transport", steering::kSublayerOutboundTransport, key(0x94, 0xDF)},
      {"sublayer resource-assignment", steering::kSublayerResourceAssignment, key(0xB4, 0xE0)},
      {"sublayer endpoint-closure", steering::kSublayerEndpointClosure, key(0xE4, 0xE2)},
      {"callout auth-connect v4", steering::kCalloutAuthConnectV4, key(0x24, 0xE5)},
      {"callout auth-connect v6", steering::kCalloutAuthConnectV6, key(0x25, 0xEB)},
      {"callout connect-redirect v4", steering::kCalloutConnectRedirectV4, key(0x34, 0xD9)},
      {"callout connect-redirect v6", steering::kCalloutConnectRedirectV6, key(0x35, 0xE6)},
      {"callout flow-established v4", steering::kCalloutFlowEstablishedV4, key(0x74, 0xDE)},
      {"callout flow-established v6", steering::kCalloutFlowEstablishedV6, key(0x75, 0xE7)},
      {"callout outbound-transport v4", steering::kCalloutOutboundTransportV4, key(0x84, 0xDF)},
      {"callout outbound-transport v6", steering::kCalloutOutboundTransportV6, key(0x85, 0xE8)},
      {"callout resource-assignment v4", steering::kCalloutResourceAssignmentV4, key(0xA4, 0xE0)},
      {"callout resource-assignment v6", steering::kCalloutResourceAssignmentV6, key(0xA5, 0xE9)},
      {"callout endpoint-closure v4", steering::kCalloutEndpointClosureV4, key(0xD4, 0xE2)},
      {"callout endpoint-closure v6", steering::kCalloutEndpointClosureV6, key(0xD5, 0xEA)},
  };
  std::set<Guid> distinct;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_bytes(c.guid), c.bytes);
    EXPECT_EQ(from_bytes(c.bytes), c.guid);
    distinct.insert(c.guid);
  }
  EXPECT_EQ(distinct.size(), std::size(cases));
  // The near twins stay apart.
  EXPECT_NE(steering::kSublayerFlowEstablished, steering::kCalloutOutboundTransportV4);
  EXPECT_NE(steering::kCalloutResourceAssignmentV4, steering::kSublayerResourceAssignment);
}

TEST(Guid, TextFormsAndFreshKeys) {
  EXPECT_EQ(to_text(steering::kProviderKey), "F406F15A-23BA-4C27-A941-3F81569BE0E3");
  EXPECT_EQ(parse_guid("{f406f15a-23ba-4c27-a941-3f81569be0e3}"), steering::kProviderKey);
  for (const char* bad :
       {"", "F406F15A23BA-4C27-A941-3F81569BE0E3", "F406F15A-23BA-4C27-A941-3F81569BE0EZ",
        "{F406F15A-23BA-4C27-A941-3F81569BE0E3", "F406F15A-23BA-4C27-A941-3F81569BE0E3 "})
    EXPECT_EQ(parse_guid(bad), std::nullopt) << bad;
  auto a = random_guid(), b = random_guid();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->data3 >> 12, 4);
  EXPECT_EQ(a->data4[0] & 0xC0, 0x80);
}

}  // namespace
}  // namespace pivane
