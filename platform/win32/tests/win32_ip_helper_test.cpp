/*
 * Runs Win32IpHelper against the live network stack and checks its adapter, route and TCP table
 * answers, on Windows and under Wine. The sized queries follow one protocol: call with a small
 * size, read the needed size from the answer, then call again with enough room. TCP tables arrive
 * as raw bytes, which tcp_table fetches and rows_of decodes into comparable Row values. The tests
 * open their own loopback sockets and look for those rows among whatever else the machine has, so
 * a socket must stay open until its table has been read.
 */
#include "platform/win32/win32_ip_helper.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "platform/win32/tests/test_sockets.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::Socket;
using test_support::Winsock;

// The skip flags for anycast (2), multicast (4) and DNS servers (8) added together. Unicast
// addresses stay in the answer, and the tests need them.
constexpr std::uint32_t kSkipAnycastMulticastDns = 14;
constexpr std::uint32_t kIfTypeLoopback = 24;
constexpr std::uint32_t kTcpStateListen = 2;
constexpr std::uint32_t kTcpStateEstablished = 5;
// Six 4-byte fields: state, local address, local port, remote address, remote port and pid.
constexpr std::size_t kRowV4Size = 24;
// Two 16-byte addresses, each followed by a 4-byte scope id and a 4-byte port, make 48 bytes;
// state and pid bring it to 56. The state sits near the end here, not first as in the IPv4 row.
constexpr std::size_t kRowV6Size = 56;

// Asks twice: size 0 must be answered with an overflow and the needed size, and that size is then
// offered back. There is no retry, so a list that grows between the two calls shows up as a failed
// expectation.
std::vector<RawAdapter> adapters(IpHelper& ip, std::uint16_t family = kAfUnspec) {
  auto answer = ip.get_adapters_addresses(family, kSkipAnycastMulticastDns, 0);
  EXPECT_EQ(answer.code, kErrorBufferOverflow);
  answer = ip.get_adapters_addresses(family, kSkipAnycastMulticastDns, answer.size);
  EXPECT_EQ(answer.code, 0u);
  return answer.adapters;
}

// A set drops duplicates, so comparing its size with the list's size tells whether two adapters
// share a LUID.
std::set<std::uint64_t> luids_of(const std::vector<RawAdapter>& list) {
  std::set<std::uint64_t> out;
  for (const auto& a : list) out.insert(a.luid);
  return out;
}

// A listener on the loopback address of `family` at a port the system picks.
Socket listen_on_loopback(int family, std::uint16_t& port) {
  // The checks below are EXPECT, not ASSERT, because a fatal assertion can only be used in a
  // function that returns void.
  Socket s(socket(family, SOCK_STREAM, IPPROTO_TCP));
  // Zeroed, so the port stays 0 in either family and bind picks a free one. The storage is large
  // enough for both address types.
  sockaddr_storage address{};
  int length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(listen(s.get(), 4), 0);
  // Reads back the port that bind chose. `length` goes in as the room available and comes out as
  // the length written.
  EXPECT_EQ(getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  // Wine names a socket's owner only once the process holds the socket's descriptor itself,
  // which an option read brings about; on Windows it changes nothing.
  int keepalive = 0;
  int size = sizeof keepalive;
  getsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepalive), &size);
  return s;
}

// Starts with room for the row count alone and grows the buffer until the table fits. At most
// three larger attempts are made, since connections can appear between a size answer and the next
// call. The result is cut to the length the call reported, which rows_of relies on.
std::vector<std::uint8_t> tcp_table(IpHelper& ip, std::uint16_t family, std::uint32_t table_class) {
  std::vector<std::uint8_t> buffer(4);
  std::uint32_t size = 4;
  std::uint32_t code = ip.get_extended_tcp_table(buffer, size, false, family, table_class);
  for (int i = 0; i < 3 && code == kErrorInsufficientBuffer; ++i) {
    // If 100 bytes are asked for, 1124 are offered. `size` must then be set to the new length,
    // because the call reads it as the room available.
    buffer.assign(size + 1024, 0);  // room for a row that comes in between
    size = static_cast<std::uint32_t>(buffer.size());
    code = ip.get_extended_tcp_table(buffer, size, false, family, table_class);
  }
  EXPECT_EQ(code, 0u);
  // On success `size` is the length of the table, so this removes the spare room left at the end.
  buffer.resize(size);
  return buffer;
}

// Copies the bytes instead of casting the pointer, so `at` needs no alignment. The caller must
// make sure that four bytes are there.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Ports lie in network byte order, high byte first: 0x1F 0x90 gives 0x1F << 8 | 0x90 = 8080. Each
// port field is four bytes wide, and only its first two are read.
std::uint16_t port_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The parts of a table row that the tests compare, with ports in host order and the address as 4
// or 16 bytes. The remote address is left out. The defaulted equality lets std::find match a whole
// row, pid included.
struct Row {
  std::uint32_t state;
  std::vector<std::uint8_t> local;
  std::uint16_t local_port;
  std::uint16_t remote_port;
  std::uint32_t pid;
  bool operator==(const Row&) const = default;
};

// Decodes a table of a 4-byte row count followed by fixed-size rows. The table must hold at least
// those four bytes, and its length must match the count exactly: two IPv4 rows take 4 + 2 * 24 =
// 52 bytes.
std::vector<Row> rows_of(const std::vector<std::uint8_t>& table, std::uint16_t family) {
  std::vector<Row> rows;
  const std::size_t row_size = family == kAfInet ? kRowV4Size : kRowV6Size;
  const std::uint32_t count = u32_at(table, 0);
  EXPECT_EQ(table.size(), 4 + count * row_size);
  // The second condition stops at the last whole row, so a count larger than the table cannot
  // cause a read past its end after the expectation above has failed.
  for (std::size_t i = 0, at = 4; i < count && at + row_size <= table.size(); ++i, at += row_size) {
    if (family == kAfInet)
      rows.push_back({u32_at(table, at),
                      {table.begin() + at + 4, table.begin() + at + 8},
                      port_at(table, at + 8),
                      port_at(table, at + 16),
                      u32_at(table, at + 20)});
    else
      rows.push_back({u32_at(table, at + 48),
                      {table.begin() + at, table.begin() + at + 16},
                      port_at(table, at + 20),
                      port_at(table, at + 44),
                      u32_at(table, at + 52)});
  }
  return rows;
}

// Wine's IPv6 tables name no owner; its ntdll says what it is.
bool under_wine() {
  // ntdll is loaded in every Windows process, so looking up its handle is enough and nothing has
  // to be loaded or released.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

const std::vector<std::uint8_t> kLoopbackV4{127, 0, 0, 1};
const std::vector<std::uint8_t> kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(Win32IpHelper, TheAdapterListAsksForTheSizeItNeeds) {
  Win32IpHelper ip;
  // Both sizes are too small for one adapter entry. Size 0 covers the plain size query, 16 a
  // buffer that exists but does not fit.
  for (std::size_t offered : {std::size_t{0}, std::size_t{16}}) {
    auto small = ip.get_adapters_addresses(kAfUnspec, kSkipAnycastMulticastDns, offered);
    EXPECT_EQ(small.code, kErrorBufferOverflow) << offered;
    EXPECT_GT(small.size, offered);
    EXPECT_TRUE(small.adapters.empty());
    auto fitting = ip.get_adapters_addresses(kAfUnspec, kSkipAnycastMulticastDns, small.size);
    EXPECT_EQ(fitting.code, 0u);
    EXPECT_GT(fitting.size, 0u);
    EXPECT_FALSE(fitting.adapters.empty());
  }
}

TEST(Win32IpHelper, TheLoopbackAdapterIsListedWithItsAddresses) {
  Win32IpHelper ip;
  const auto list = adapters(ip);
  auto loopback = std::find_if(list.begin(), list.end(),
                               [](const RawAdapter& a) { return a.if_type == kIfTypeLoopback; });
  ASSERT_NE(loopback, list.end());
  // 1 is the operational status "up".
  EXPECT_EQ(loopback->oper_status, 1u);
  EXPECT_TRUE(std::any_of(loopback->unicast.begin(), loopback->unicast.end(), [](const auto& u) {
    // The family is checked first, because the four bytes compared next could also begin an IPv6
    // address.
    return u.address.family == kAfInet &&
           std::equal(kLoopbackV4.begin(), kLoopbackV4.end(), u.address.bytes.begin());
  }));
  EXPECT_FALSE(loopback->friendly_name.empty());
}

TEST(Win32IpHelper, EveryAdapterHasItsOwnLuidAndAGuidName) {
  Win32IpHelper ip;
  const auto list = adapters(ip);
  EXPECT_EQ(luids_of(list).size(), list.size());
  for (const auto& a : list) {
    EXPECT_NE(a.luid, 0u);
    // A braced GUID has 32 hex digits, 4 hyphens and 2 braces: 38 characters. The assertion is
    // fatal so that front() and back() are not called on an empty name.
    ASSERT_EQ(a.adapter_name.size(), 38u) << a.adapter_name;
    EXPECT_EQ(a.adapter_name.front(), '{');
    EXPECT_EQ(a.adapter_name.back(), '}');
    for (const auto& u : a.unicast)
      EXPECT_TRUE(u.address.family == kAfInet || u.address.family == kAfInet6);
  }
}

TEST(Win32IpHelper, AFamilyAsksForItsAddressesOnly) {
  Win32IpHelper ip;
  // The unfiltered list is the reference: a query for one family may leave adapters out but must
  // not bring in a LUID that is missing here.
  const std::set<std::uint64_t> all = luids_of(adapters(ip));
  for (std::uint16_t family : {kAfInet, kAfInet6}) {
    const auto list = adapters(ip, family);
    EXPECT_FALSE(list.empty());
    for (const auto& a : list) {
      EXPECT_TRUE(all.contains(a.luid));
      for (const auto& u : a.unicast) EXPECT_EQ(u.address.family, family);
    }
  }
}

TEST(Win32IpHelper, EveryRouteIsThroughAListedInterface) {
  Win32IpHelper ip;
  const std::set<std::uint64_t> luids = luids_of(adapters(ip));
  // Pairs the family asked for with the families its rows may have; the unspecified family allows
  // both.
  struct Case {
    std::uint16_t family;
    std::set<std::uint16_t> families;
  };
  for (const Case& c : {Case{kAfUnspec, {kAfInet, kAfInet6}}, Case{kAfInet, {kAfInet}},
                        Case{kAfInet6, {kAfInet6}}}) {
    auto answer = ip.get_ip_forward_table(c.family);
    ASSERT_EQ(answer.code, 0u);
    ASSERT_TRUE(answer.rows.has_value());
    // An empty IPv6 table is accepted, since a machine may have no IPv6 routes.
    if (c.family != kAfInet6) EXPECT_FALSE(answer.rows->empty());
    for (const auto& r : *answer.rows) {
      EXPECT_TRUE(luids.contains(r.luid)) << r.luid;
      EXPECT_TRUE(c.families.contains(r.prefix.family)) << r.prefix.family;
      EXPECT_LE(r.prefix_length, r.prefix.family == kAfInet ? 32 : 128);
    }
  }
}

TEST(Win32IpHelper, AListenerOnLoopbackIsInTheListenerTableWithOurPid) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  Win32IpHelper ip;
  const std::uint32_t pid = GetCurrentProcessId();
  struct Case {
    int socket_family;
    std::uint16_t family;
    // A reference is enough because the two loopback constants live at namespace scope and outlast
    // each case.
    const std::vector<std::uint8_t>& loopback;
    std::uint32_t pid;
  };
  for (const Case& c : {Case{AF_INET, kAfInet, kLoopbackV4, pid},
                        Case{AF_INET6, kAfInet6, kLoopbackV6, under_wine() ? 0 : pid}}) {
    std::uint16_t port = 0;
    Socket listener = listen_on_loopback(c.socket_family, port);
    // A listener has no peer, so its remote port is 0. The whole row must match, which ties
    // address, port, state and pid together.
    const Row expected{kTcpStateListen, c.loopback, port, 0, c.pid};
    const auto listeners = rows_of(tcp_table(ip, c.family, kTcpTableOwnerPidListener), c.family);
    EXPECT_NE(std::find(listeners.begin(), listeners.end(), expected), listeners.end())
        << "family " << c.family << " port " << port;
    const auto connections =
        rows_of(tcp_table(ip, c.family, kTcpTableOwnerPidConnections), c.family);
    // The connections class must leave listeners out. Port and remote port 0 together identify
    // ours.
    EXPECT_TRUE(std::none_of(connections.begin(), connections.end(), [&](const Row& r) {
      return r.local_port == port && r.remote_port == 0;
    }));
  }
}

TEST(Win32IpHelper, AConnectionOnLoopbackIsInTheConnectionTableWithOurPid) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  Win32IpHelper ip;
  std::uint16_t port = 0;
  Socket listener = listen_on_loopback(AF_INET, port);
  Socket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // One thread can do both ends: the listener's backlog completes the connection before accept is
  // called.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Socket accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_NE(accepted.get(), INVALID_SOCKET);
  ASSERT_EQ(send(client.get(), "x", 1, 0), 1);
  sockaddr_in from{};
  int length = sizeof from;
  // The client was never bound explicitly, so its local port is known only after connecting.
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &length), 0);
  // Seen from the client: its own port is local and the listener's port is remote. The accepted
  // side has the two swapped.
  const Row expected{kTcpStateEstablished, kLoopbackV4, ntohs(from.sin_port), port,
                     static_cast<std::uint32_t>(GetCurrentProcessId())};
  const auto rows = rows_of(tcp_table(ip, kAfInet, kTcpTableOwnerPidConnections), kAfInet);
  EXPECT_NE(std::find(rows.begin(), rows.end(), expected), rows.end());
  // The accepted side is there too, whoever Wine says holds it.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
    return r.local_port == port && r.remote_port == ntohs(from.sin_port);
  }));
}

TEST(Win32IpHelper, TheTcpTableAnswersTheSizeItNeedsAndItsLength) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok());
  Win32IpHelper ip;
  std::uint16_t port = 0;
  Socket v4 = listen_on_loopback(AF_INET, port);
  Socket v6 = listen_on_loopback(AF_INET6, port);
  struct Case {
    std::uint16_t family;
    std::size_t row_size;
  };
  for (const Case& c : {Case{kAfInet, kRowV4Size}, Case{kAfInet6, kRowV6Size}}) {
    std::vector<std::uint8_t> buffer(4, 0);
    std::uint32_t size = 4;
    // Every row, listeners included: never an empty table while our listeners are open.
    const std::uint32_t kAll = 5;
    ASSERT_EQ(ip.get_extended_tcp_table(buffer, size, true, c.family, kAll),
              kErrorInsufficientBuffer);
    // One listener is open in each family, so the needed size covers at least the count and one
    // row: 28 bytes for IPv4, 60 for IPv6.
    ASSERT_GE(size, 4 + c.row_size);
    // `size` may claim more than the buffer holds: the buffer's length is what counts.
    buffer.assign(size + 4096, 0);
    size = 1 << 20;
    ASSERT_EQ(ip.get_extended_tcp_table(buffer, size, true, c.family, kAll), 0u);
    // On success `size` changes from the claimed 1 MiB to the bytes really used, without the spare
    // room.
    EXPECT_EQ(size, 4 + u32_at(buffer, 0) * c.row_size);
  }
}

TEST(Win32IpHelper, TheTcpTableRefusesAnUnknownFamilyOrClass) {
  Win32IpHelper ip;
  // Large enough that the refusal is about the arguments and not about missing room. Each case has
  // one bad argument beside a valid one.
  std::vector<std::uint8_t> buffer(64 * 1024);
  struct Case {
    std::uint16_t family;
    std::uint32_t table_class;
  };
  for (const Case& c : {Case{99, kTcpTableOwnerPidListener}, Case{kAfInet, 99}}) {
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    EXPECT_EQ(ip.get_extended_tcp_table(buffer, size, false, c.family, c.table_class),
              kErrorInvalidParameter)
        << c.family << " " << c.table_class;
  }
}

TEST(Win32IpHelper, TheRoutingTableRefusesAnUnknownFamily) {
  Win32IpHelper ip;
  const auto routes = ip.get_ip_forward_table(99);
  EXPECT_EQ(routes.code, kErrorInvalidParameter);
  // A refused query has no table at all, which differs from a table with no rows.
  EXPECT_FALSE(routes.rows.has_value());
}

TEST(Win32IpHelper, ChangeNotificationsRegisterAndCancel) {
  Win32IpHelper ip;
  // Both registrations live for one pass of the loop, so each family starts after the previous one
  // has been cancelled.
  for (std::uint16_t family : {kAfUnspec, kAfInet, kAfInet6}) {
    auto addresses = ip.notify_unicast_address_change(family, [] {});
    EXPECT_EQ(addresses.code, 0u);
    EXPECT_TRUE(addresses.notification);
    auto routes = ip.notify_route_change(family, [] {});
    EXPECT_EQ(routes.code, 0u);
    EXPECT_TRUE(routes.notification);
    // Dropping them cancels them; nothing calls back afterwards.
  }
}

}  // namespace
}  // namespace pivane::platform::w32
