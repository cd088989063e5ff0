#include "service/wfp/wanted_filter.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/steering_keys.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;

Bytes counting(std::size_t n, std::uint8_t from) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

std::array<std::uint8_t, 16> v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
  a[15] = last;
  return a;
}

// Specs that between them set every field and every kind of value a field takes.
std::vector<FilterSpec> every_kind_of_spec() {
  std::vector<FilterSpec> out;
  out.push_back(FilterSpec{});
  out.push_back(FilterSpec{
      .app_id = AppIdExact{counting(58, 0x41)},
      .remote_addresses = std::vector<AddressCondition>{{fwp::MatchType::Equal,
                                                         V4AddrMask{0x0A140000u, 0xFFFF0000u}}},
      .layer = fwp::kLayerAleAuthConnectV4,
      .sublayer = steering::kSublayerAuthConnect,
      .weight = 11999999999999990ull,
      .action = Permit{},
  });
  out.push_back(FilterSpec{
      .app_id = AppIdPrefix{counting(31, 0x61)},
      .remote_addresses =
          std::vector<AddressCondition>{{fwp::MatchType::Range, V6Range{v6(1), v6(0xFF)}}},
      .protocols = std::vector<ByteCondition>{{6, fwp::MatchType::NotEqual}},
      .context_payload = counting(32, 0x10),
      .layer = fwp::kLayerAleFlowEstablishedV6,
      .sublayer = steering::kSublayerFlowEstablished,
      .weight = 12499999999999980ull,
      .action = CalloutTerminating{steering::kCalloutFlowEstablishedV6},
  });
  out.push_back(FilterSpec{
      .user_sddl = std::string("O:SYD:(A;;CCRC;;;S-1-5-80-1-2-3-4-5)"),
      .remote_addresses =
          std::vector<AddressCondition>{{fwp::MatchType::Range, V4Range{0x0D000000u, 0x0D000008u}},
                                        {fwp::MatchType::Equal, V4Address{0xCB007107u}}},
      .local_addresses =
          std::vector<AddressCondition>{{fwp::MatchType::Equal, V6AddrMask{v6(2), 64}}},
      .destination_address_types =
          std::vector<ByteCondition>{{1, fwp::MatchType::Equal}, {2, fwp::MatchType::NotEqual}},
      .protocols =
          std::vector<ByteCondition>{{6, fwp::MatchType::Equal}, {17, fwp::MatchType::Equal}},
      .flags = std::vector<std::uint32_t>{0x1, 0x40},
      .layer = fwp::kLayerAleConnectRedirectV4,
      .sublayer = steering::kSublayerConnectRedirect,
      .weight = 7,
      .action = CalloutInspection{steering::kCalloutConnectRedirectV4},
  });
  out.push_back(FilterSpec{
      .package_sid = counting(44, 0x01),
      .remote_addresses = std::vector<AddressCondition>{{fwp::MatchType::Equal, V6Address{v6(9)}}},
      .layer = fwp::kLayerAleAuthConnectV6,
      .sublayer = steering::kSublayerAuthConnect,
      .weight = 3499999999999990ull,
      .action = Block{},
  });
  // Payloads of every length up to two blocks, so every tail length is taken in.
  for (std::size_t n = 0; n <= 17; ++n)
    out.push_back(FilterSpec{.context_payload = counting(n, 0xA0),
                             .layer = fwp::kLayerOutboundTransportV4,
                             .sublayer = steering::kSublayerOutboundTransport,
                             .weight = 2999999999999980ull,
                             .action = CalloutTerminating{steering::kCalloutOutboundTransportV4}});
  return out;
}

// The hashes the installed filters were keyed by when this test was written: a filter
// installed by an earlier build is kept in place only while its hash stays the same.
const std::vector<std::uint64_t> kHashes = {
    0x740a8d3207d9c999ull, 0x996f33f78ea4b9ecull, 0xfcb85ecf7b34fd84ull, 0x8e5e5678ba529d5dull,
    0x19953290b7dba7aeull, 0x7a050b0d66f75ffcull, 0xcd0eb56b6f0aedd3ull, 0x59108292b9619f65ull,
    0xc7966929e11d97fdull, 0x22927c66a016c999ull, 0xbfe4175b1a9c9ae3ull, 0x589b2bd60f2926b8ull,
    0x92f76dbc63730847ull, 0x0c8b8abc0f2f48a7ull, 0x4b32edcc807d567dull, 0x46ffb1eb084adee4ull,
    0xd8d3f39469d47acbull, 0x2f6578d31dbd9991ull, 0xe851ee7dfd7846dfull, 0xaf2f451915494ff9ull,
    0x66621399ba4b9d60ull, 0x673051f93aa661e7ull, 0x8696f302f5d69363ull,
};

TEST(FilterSpecHash, StaysWhatItWas) {
  const auto specs = every_kind_of_spec();
  ASSERT_EQ(specs.size(), kHashes.size());
  for (std::size_t i = 0; i < specs.size(); ++i)
    EXPECT_EQ(hash_filter_spec(specs[i]), kHashes[i]) << "spec " << i;
}

TEST(FilterSpecHash, LeavesOutTheNameAndDescriptionButNothingElse) {
  auto specs = every_kind_of_spec();
  std::set<std::uint64_t> distinct;
  for (auto& s : specs) {
    const std::uint64_t h = hash_filter_spec(s);
    distinct.insert(h);
    s.name = "another name";
    s.description = "another description";
    EXPECT_EQ(hash_filter_spec(s), h);
    s.weight += 10;
    EXPECT_NE(hash_filter_spec(s), h);
  }
  EXPECT_EQ(distinct.size(), specs.size());
}

}  // namespace
}  // namespace pivane::service::wfp
