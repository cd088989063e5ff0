// What Wine only stubs: best routes, connection resets and change notifications that call
// back. The resets and the changes need an elevated process; they are skipped without one,
// and every address and route the tests add is taken away again.
#include "platform/win32/win32_ip_helper.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win32/tests/test_sockets.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::Socket;
using test_support::Winsock;

constexpr std::uint32_t kSkipAnycastMulticastDns = 14;
constexpr std::uint32_t kIfTypeLoopback = 24;

// Offers 64 KiB at once instead of asking for the size first, so a list that needs more fails the
// expectation.
std::vector<RawAdapter> adapters(IpHelper& ip) {
  auto answer = ip.get_adapters_addresses(kAfUnspec, kSkipAnycastMulticastDns, 64 * 1024);
  EXPECT_EQ(answer.code, 0u);
  return answer.adapters;
}

// Returns the first loopback adapter's LUID, or 0 when there is none. Callers must check for 0
// before they use the value as an interface.
std::uint64_t loopback_luid(IpHelper& ip) {
  for (const auto& a : adapters(ip))
    if (a.if_type == kIfTypeLoopback) return a.luid;
  return 0;
}

// Answers false when the token cannot be opened or queried, so the tests that need elevation are
// skipped rather than failed.
bool elevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  // Owns the token from here on, so it is closed on either result.
  UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// Waits up to 30 s for a count to reach `at_least` (a deadline for a loaded machine, not a
// measure).
bool reaches(const std::atomic<int>& count, int at_least) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The count is read before the deadline is checked, so a callback that arrives during the last
  // sleep still counts.
  while (count.load() < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Win32IpHelperWindows, LoopbackDestinationsRouteThroughTheLoopbackAdapter) {
  Win32IpHelper ip;
  const std::uint64_t loopback = loopback_luid(ip);
  ASSERT_NE(loopback, 0u);
  RawAddress v4{kAfInet, {127, 0, 0, 1}};
  RawAddress v6{kAfInet6, {}};
  // Every other byte is zero, which makes this ::1.
  v6.bytes[15] = 1;
  for (const RawAddress& to : {v4, v6}) {
    const auto best = ip.get_best_route(to);
    EXPECT_EQ(best.code, 0u) << to.family;
    EXPECT_EQ(best.luid, loopback) << to.family;
  }
}

TEST(Win32IpHelperWindows, ADestinationOffLinkTakesADefaultRoute) {
  Win32IpHelper ip;
  auto routes = ip.get_ip_forward_table(kAfInet);
  ASSERT_EQ(routes.code, 0u);
  ASSERT_TRUE(routes.rows);
  // A machine can have several default routes, for example one per network adapter. The best route
  // may use any of them, so all their LUIDs are collected.
  std::vector<std::uint64_t> defaults;
  for (const auto& r : *routes.rows)
    if (r.prefix_length == 0) defaults.push_back(r.luid);
  // A documentation address: only a default route can reach it, and nothing is sent.
  const auto best = ip.get_best_route({kAfInet, {198, 51, 100, 7}});
  // With no default route the lookup has to fail. This keeps the test meaningful on a machine
  // without a network.
  if (defaults.empty()) {
    EXPECT_NE(best.code, 0u);
    return;
  }
  ASSERT_EQ(best.code, 0u);
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), best.luid), defaults.end());
}

TEST(Win32IpHelperWindows, AnUnknownFamilyIsRefused) {
  Win32IpHelper ip;
  // The size offered is the one the other tests use with success, so the answer concerns the
  // family and not the room.
  EXPECT_EQ(ip.get_adapters_addresses(99, kSkipAnycastMulticastDns, 64 * 1024).code,
            kErrorInvalidParameter);
  EXPECT_EQ(ip.get_best_route({99, {}}).code, kErrorInvalidParameter);
  EXPECT_EQ(ip.get_ip_forward_table(99).code, kErrorInvalidParameter);
  EXPECT_EQ(ip.notify_unicast_address_change(99, [] {}).code, kErrorInvalidParameter);
  EXPECT_EQ(ip.notify_route_change(99, [] {}).code, kErrorInvalidParameter);
}

TEST(Win32IpHelperWindows, ResettingALoopbackConnectionDropsIt) {
  if (!elevated()) GTEST_SKIP() << "SetTcpEntry needs an elevated process";
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  Win32IpHelper ip;
  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Socket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_NE(accepted.get(), INVALID_SOCKET);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);

  // Describes the connection from the client's end. The ports are passed on as getsockname gave
  // them, in network byte order, with no ntohs. State 5 is "established", a valid state to read
  // but not one to set.
  RawTcpRowV4 row{.state = 5,
                  .local_address = {127, 0, 0, 1},
                  .local_port = local.sin_port,
                  .remote_address = {127, 0, 0, 1},
                  .remote_port = address.sin_port};
  // Only "delete" is a state a caller may set.
  EXPECT_EQ(ip.set_tcp_entry(row), kErrorInvalidParameter);
  // Only the state changes, so the refusal above and the success here differ by that one field.
  row.state = kTcpStateDeleteTcb;
  ASSERT_EQ(ip.set_tcp_entry(row), 0u);
  char byte = 0;
  // The reset makes the pending read fail at once with an error, where an orderly close would
  // return 0.
  EXPECT_EQ(recv(client.get(), &byte, 1, 0), SOCKET_ERROR);
  // Must directly follow recv, before another Winsock call can replace the error code.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // The same connection again is no longer there.
  EXPECT_NE(ip.set_tcp_entry(row), 0u);
}

TEST(Win32IpHelperWindows, AnAddressAddedToLoopbackIsNotified) {
  if (!elevated()) GTEST_SKIP() << "adding an address needs an elevated process";
  Win32IpHelper ip;
  const std::uint64_t loopback = loopback_luid(ip);
  ASSERT_NE(loopback, 0u);
  // Declared before the registration so that it is destroyed after it. If an assertion leaves the
  // test early, the notification is cancelled while the counter its callback refers to still
  // exists. It is atomic because callbacks come on another thread.
  std::atomic<int> calls{0};
  auto notified = ip.notify_unicast_address_change(kAfInet6, [&] { ++calls; });
  ASSERT_EQ(notified.code, 0u);
  // Registration alone calls nothing back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 0);

  MIB_UNICASTIPADDRESS_ROW row;
  // Fills the row with defaults, so it has to run before the fields below are set.
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid.Value = loopback;
  row.Address.si_family = AF_INET6;
  // A unique-local address of our own, on loopback only.
  const std::uint8_t address[16] = {0xfd, 0x5a, 0x17, 0x3c, 0x9e, 0x01, 0, 0,
                                    0,    0,    0,    0,    0,    0,    0, 0x42};
  std::memcpy(&row.Address.Ipv6.sin6_addr, address, 16);
  // A prefix of all 128 bits covers this single address and puts no wider range on the link.
  row.OnLinkPrefixLength = 128;
  row.DadState = IpDadStatePreferred;
  ASSERT_EQ(CreateUnicastIpAddressEntry(&row), static_cast<DWORD>(NO_ERROR));
  // The result is kept rather than asserted here, so the address is removed even when no callback
  // came.
  const bool added = reaches(calls, 1);
  EXPECT_EQ(DeleteUnicastIpAddressEntry(&row), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(added);
  // Removing the address can raise callbacks of its own, so the count may still move while the
  // registration is dropped. With 2 before and 3 after, the test passes as long as the count then
  // stays at 3.
  const int before_drop = calls.load();
  // Cancels the registration now instead of at the end of the test, so that the silence afterwards
  // can be observed.
  notified.notification.reset();
  const int after_drop = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(after_drop, before_drop);
  EXPECT_EQ(calls.load(), after_drop);  // nothing after the cancel
}

TEST(Win32IpHelperWindows, ARouteAddedThroughLoopbackIsNotified) {
  if (!elevated()) GTEST_SKIP() << "adding a route needs an elevated process";
  Win32IpHelper ip;
  const std::uint64_t loopback = loopback_luid(ip);
  ASSERT_NE(loopback, 0u);
  std::atomic<int> calls{0};
  // The unspecified family registers for both IPv4 and IPv6, so the IPv6 route added below must be
  // reported.
  auto notified = ip.notify_route_change(kAfUnspec, [&] { ++calls; });
  ASSERT_EQ(notified.code, 0u);

  MIB_IPFORWARD_ROW2 route;
  // Sets the defaults first; called later, it would overwrite the fields set below.
  InitializeIpForwardEntry(&route);
  route.InterfaceLuid.Value = loopback;
  route.DestinationPrefix.Prefix.si_family = AF_INET6;
  // A documentation prefix: the route sends nothing anywhere.
  const std::uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x5a, 0x17, 0, 0,
                                   0,    0,    0,    0,    0,    0,    0, 0};
  std::memcpy(&route.DestinationPrefix.Prefix.Ipv6.sin6_addr, prefix, 16);
  route.DestinationPrefix.PrefixLength = 64;
  // The next hop gets a family but no address. An unspecified next hop means that the destination
  // is reached directly on the interface.
  route.NextHop.si_family = AF_INET6;
  route.Protocol = RouteProtocolNetMgmt;
  ASSERT_EQ(CreateIpForwardEntry2(&route), static_cast<DWORD>(NO_ERROR));
  const bool added = reaches(calls, 1);
  // The table holds the route through loopback while it stands.
  auto rows = ip.get_ip_forward_table(kAfInet6);
  // The route is removed before any result is checked, so a fatal assertion below cannot leave it
  // behind. The rows were copied out while it still stood.
  EXPECT_EQ(DeleteIpForwardEntry2(&route), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(added);
  ASSERT_TRUE(rows.rows);
  // Interface, prefix length and all 16 prefix bytes must match in one row, since other routes
  // through loopback may share some of them.
  EXPECT_TRUE(std::any_of(rows.rows->begin(), rows.rows->end(), [&](const RawRoute& r) {
    return r.luid == loopback && r.prefix_length == 64 &&
           std::memcmp(r.prefix.bytes.data(), prefix, 16) == 0;
  }));
}

}  // namespace
}  // namespace pivane::platform::w32
