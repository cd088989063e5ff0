#include "platform/win32/win32_wmi.hpp"

#include <gtest/gtest.h>

// What Wine's small WMI does not have: the networking namespace the service reads, and the
// refusal of a class that does not exist.
namespace pivane::platform::w32 {
namespace {

TEST(Win32Wmi, UdpEndpointsComeWithAddressPortAndOwner) {
  Win32Wmi wmi;
  auto connection = wmi.connect("ROOT\\StandardCimv2");
  ASSERT_TRUE(connection) << connection.error().chain();
  auto rows =
      (*connection)->query("MSFT_NetUDPEndpoint", {"LocalAddress", "LocalPort", "OwningProcess"});
  ASSERT_TRUE(rows) << rows.error().chain();
  std::size_t count = 0;
  for (;;) {
    auto row = (*rows)->next();
    ASSERT_TRUE(row) << row.error().chain();
    if (!*row) break;
    ++count;
    const auto& p = (*row)->properties;
    ASSERT_TRUE(p.contains("LocalAddress"));
    EXPECT_TRUE(std::holds_alternative<std::string>(p.at("LocalAddress")));
    ASSERT_TRUE(p.contains("LocalPort"));
    EXPECT_LT(std::get<std::uint64_t>(p.at("LocalPort")), 65536u);
    ASSERT_TRUE(p.contains("OwningProcess"));
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(p.at("OwningProcess")));
  }
  // Every Windows has some UDP endpoint open (DNS client, name resolution).
  EXPECT_GT(count, 0u);
}

TEST(Win32Wmi, AClassThatDoesNotExistIsRefusedByTheQuery) {
  Win32Wmi wmi;
  auto connection = wmi.connect("ROOT\\CIMV2");
  ASSERT_TRUE(connection);
  auto rows = (*connection)->query("Pivane_NoSuchClass", {"Name"});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().root_cause(), "Invalid class (0x80041010)");
}

}  // namespace
}  // namespace pivane::platform::w32
