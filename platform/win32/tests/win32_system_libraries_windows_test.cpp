#include "platform/win32/win32_system_libraries.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

// Wine's nsi.dll exports NsiSetAllParameters as a stub that raises when called.
namespace pivane::platform::w32 {
namespace {

// Two SOCKADDR_IN6 (local, remote) as the TCP connection object's key takes them.
std::array<std::uint8_t, 2 * sizeof(sockaddr_in6)> loopback_key(std::uint16_t local_port,
                                                                std::uint16_t remote_port) {
  std::array<std::uint8_t, 2 * sizeof(sockaddr_in6)> key{};
  sockaddr_in6 ends[2]{};
  for (auto& end : ends) {
    end.sin6_family = AF_INET6;
    end.sin6_addr.s6_addr[15] = 1;
  }
  ends[0].sin6_port = htons(local_port);
  ends[1].sin6_port = htons(remote_port);
  std::memcpy(key.data(), ends, key.size());
  return key;
}

TEST(Win32SystemLibrariesWindows, DeletingAConnectionThatDoesNotExistIsRefused) {
  auto nsi = Win32SystemLibraries().load_nsi_set_all_parameters();
  ASSERT_TRUE(nsi) << nsi.error().chain();
  // Ports 1 and 2 on loopback carry no connection, so nothing real is touched.
  const auto key = loopback_key(1, 2);
  const std::uint32_t status = (*nsi)->call(kNsiActiveStore, kNsiSetActionDelete, kNpiMsTcpModuleId,
                                            kNsiTcpConnectionObject, key, {});
  EXPECT_NE(status, 0u);
}

}  // namespace
}  // namespace pivane::platform::w32
