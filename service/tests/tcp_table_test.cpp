/*
 * Checks how the service reads the TCP tables of a simulated Windows machine and how it writes
 * addresses as text. Table tests write a JSON machine file, which the simulated IP helper turns
 * into table bytes; the reading code fetches those bytes, copies out rows and builds listener sets
 * or the endpoint map from them. The machine file has to be written before the read it is meant
 * for. Log lines are captured, so a test can demand an exact warning or silence. The address tests
 * need no machine: they compare the text writer with a reference writer and with literal strings.
 */
#include "service/tcp_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::service::tcp_table {
namespace {

using platform::sim::testing::TempRoot;
using rules::Ipv4Addr;
using rules::Ipv6Addr;
using rules::testing::LogCapture;

// Forwards to the sim and counts the calls.
class CountingIpHelper final : public platform::IpHelper {
 public:
  // Keeps a reference, so the inner helper has to outlive this wrapper.
  explicit CountingIpHelper(platform::IpHelper& inner) : inner_(inner) {}
  int tcp_calls = 0;
  // Holds the size passed into each call, recorded before the call runs because size is also where
  // the answer's length comes back.
  std::vector<std::uint32_t> sizes_offered;
  std::optional<std::vector<std::uint8_t>> fixed;  // answered instead of the sim's table
  platform::AdaptersAnswer get_adapters_addresses(std::uint16_t f, std::uint32_t fl,
                                                  std::size_t s) override {
    return inner_.get_adapters_addresses(f, fl, s);
  }
  platform::RoutesAnswer get_ip_forward_table(std::uint16_t f) override {
    return inner_.get_ip_forward_table(f);
  }
  platform::BestRouteAnswer get_best_route(const platform::RawAddress& d) override {
    return inner_.get_best_route(d);
  }
  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& size,
                                       bool sorted, std::uint16_t family,
                                       std::uint32_t table_class) override {
    ++tcp_calls;
    sizes_offered.push_back(size);
    if (fixed) {
      // Copies without looking at the buffer's length, so the fixed table has to fit what the
      // caller offers; the IPv6 test uses 116 bytes. Setting size to the table's length and
      // returning 0 makes it a successful call.
      std::copy(fixed->begin(), fixed->end(), buffer.begin());
      size = static_cast<std::uint32_t>(fixed->size());
      return 0;
    }
    return inner_.get_extended_tcp_table(buffer, size, sorted, family, table_class);
  }

 private:
  platform::IpHelper& inner_;
};

// Builds one connection entry of the machine file. Both ends get the same scope id. The state is
// the Windows number: 2 is a listening socket, 5 an established connection.
json::Json row(const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport,
               std::uint32_t state, std::uint32_t pid, std::uint32_t scope = 0) {
  return {{"local_address", local},   {"local_scope_id", scope},  {"local_port", lport},
          {"remote_address", remote}, {"remote_scope_id", scope}, {"remote_port", rport},
          {"state", state},           {"owning_pid", pid}};
}

// Fixture with one temporary machine per test. sim_ is declared before ip_ because members are
// built in that order and ip_ takes its file path from sim_. The capture listens from debug level
// up, so an empty lines() means that not even a debug line was written.
class TcpTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<LogCapture>();
    log::install(capture_, log::Filter::parse("debug"));
  }
  void TearDown() override { log::uninstall(); }

  // Replaces the whole machine file, so keys of an earlier write are gone. The temporary stream
  // closes at the end of the statement, which puts the text on disk before the next read.
  void write_machine(const json::Json& machine) {
    std::ofstream(sim_.root().machine_file()) << machine.dump(2);
  }
  std::vector<std::string> lines() { return capture_->lines(); }

  TempRoot sim_;
  platform::sim::SimIpHelper ip_{sim_.root().machine_file()};
  std::shared_ptr<LogCapture> capture_;
};

// The parse result is used unchecked, so the text has to be a valid address.
Ipv6Addr v6(const char* text) {
  auto raw = platform::sim::parse_raw_address(text);
  return Ipv6Addr{raw->bytes};
}

TEST_F(TcpTableTest, ReadsListenersAndConnectionsOfBothFamilies) {
  write_machine(
      {{"tcp_connections",
        json::Json::array({row("0.0.0.0", 445, "0.0.0.0", 0, 2, 4),
                           row("192.168.1.23", 49152, "203.0.113.7", 443, 5, 6120),
                           row("::", 135, "::", 0, 2, 1288),
                           row("2001:db8::23", 49153, "2001:db8::7", 8443, 5, 7044),
                           row("::ffff:10.0.0.5", 49154, "::ffff:198.51.100.9", 80, 5, 7350),
                           row("fe80::1", 50000, "fe80::2", 22, 5, 7350, 12)})}});

  auto listeners = read_tcp_listeners(ip_);
  ASSERT_TRUE(listeners) << listeners.error().chain();
  // Each element pairs the owning process id with the port in host order, and one set covers both
  // families: 445 comes from the IPv4 table, 135 from the IPv6 one.
  EXPECT_EQ(*listeners, (ListenerSet{{4, 445}, {1288, 135}}));

  auto v6_rows = read_tcp_table_v6(ip_);
  ASSERT_TRUE(v6_rows) << v6_rows.error().chain();
  // Four of the machine's rows are IPv6, but the listener on :: is not among the connections, so
  // index 0 is the row of process 7044.
  ASSERT_EQ(v6_rows->size(), 3u);
  EXPECT_EQ((*v6_rows)[0].owning_pid, 7044u);
  EXPECT_EQ((*v6_rows)[0].state, kStateEstablished);
  EXPECT_EQ(host_port((*v6_rows)[0].local_port), 49153);
  EXPECT_EQ(host_port((*v6_rows)[0].remote_port), 8443);
  EXPECT_EQ(Ipv6Addr{(*v6_rows)[0].remote_address}, v6("2001:db8::7"));
  EXPECT_EQ((*v6_rows)[2].local_scope_id, 12u);

  auto map = read_tcp_connection_tables(ip_);
  ConnectionEndpointMap expected{
      {{49152, Ipv4Addr{0xCB007107}, 443}, Ipv4Addr{0xC0A80117}},
      {{49153, v6("2001:db8::7"), 8443}, v6("2001:db8::23")},
      {{49154, Ipv4Addr{0xC6336409}, 80}, Ipv4Addr{0x0A000005}},
      {{50000, v6("fe80::2"), 22}, v6("fe80::1")},
  };
  EXPECT_EQ(map, expected);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(TcpTableTest, TableBytesFollowTheWindowsLayout) {
  write_machine({{"tcp_connections",
                  json::Json::array({row("192.168.1.23", 0x1234, "203.0.113.7", 443, 5, 6120)})}});
  auto table =
      get_extended_tcp_table(ip_, platform::kAfInet, platform::kTcpTableOwnerPidConnections);
  ASSERT_TRUE(table) << table.error().chain();
  ASSERT_EQ(table->size(), 4u + 24u);
  std::uint32_t count;
  std::memcpy(&count, table->data(), 4);
  EXPECT_EQ(count, 1u);
  // The table starts with a 4-byte count and the row with a 4-byte state, so the local address
  // begins at byte 8 and its port field at byte 12. The port is in network order in the first two
  // bytes of a 4-byte field; 0x1234 has two different bytes, so a swap would show.
  const std::vector<std::uint8_t> local(table->begin() + 8, table->begin() + 16);
  EXPECT_EQ(local, (std::vector<std::uint8_t>{192, 168, 1, 23, 0x12, 0x34, 0, 0}));
  auto rows = copy_tcp_rows_v4(*table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].owning_pid, 6120u);
  EXPECT_EQ(host_port(rows[0].local_port), 0x1234);
  EXPECT_EQ(rows[0].remote_address, (std::array<std::uint8_t, 4>{203, 0, 113, 7}));
}

TEST_F(TcpTableTest, EditsToTheMachineAreSeen) {
  write_machine(
      {{"tcp_connections", json::Json::array({row("0.0.0.0", 80, "0.0.0.0", 0, 2, 10)})}});
  auto first = read_tcp_listeners(ip_);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ListenerSet{{10, 80}}));
  write_machine(
      {{"tcp_connections", json::Json::array({row("0.0.0.0", 80, "0.0.0.0", 0, 2, 10),
                                              row("0.0.0.0", 8080, "0.0.0.0", 0, 2, 11)})}});
  // The same helper object reads again, so this passes only if the machine file is looked at anew
  // and not remembered from the first read.
  auto second = read_tcp_listeners(ip_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (ListenerSet{{10, 80}, {11, 8080}}));
}

TEST_F(TcpTableTest, ALargerTableTakesASecondCall) {
  json::Json rows = json::Json::array();
  for (std::uint16_t i = 0; i < 700; ++i)
    rows.push_back(row("10.0.0.5", 49152 + i, "203.0.113.7", 443, 5, 6120));
  write_machine({{"tcp_connections", rows}});
  CountingIpHelper counting(ip_);
  auto table =
      get_extended_tcp_table(counting, platform::kAfInet, platform::kTcpTableOwnerPidConnections);
  ASSERT_TRUE(table) << table.error().chain();
  EXPECT_EQ(counting.tcp_calls, 2);
  // 700 rows need 4 + 24 * 700 = 16804 bytes, more than the 16384 offered first. The second call
  // offers exactly the size that the first one reported.
  EXPECT_EQ(counting.sizes_offered, (std::vector<std::uint32_t>{16384, 4 + 24 * 700}));
  EXPECT_EQ(table->size(), 4u + 24u * 700u);
  auto copied = copy_tcp_rows_v4(*table);
  ASSERT_EQ(copied.size(), 700u);
  EXPECT_EQ(host_port(copied[699].local_port), 49152 + 699);
}

// With this fault the needed size outgrows every buffer offered, so the loop has to be bounded:
// after six calls it ends in an error and not in an endless retry. The fault shows for the IPv6
// family although the machine's one row is IPv4.
TEST_F(TcpTableTest, AGrowingTableGivesUpAfterSixCalls) {
  write_machine(
      {{"tcp_connections", json::Json::array({row("10.0.0.5", 50000, "203.0.113.7", 443, 5, 1)})},
       {"ip_helper_faults", {{"tcp_table_grows", true}}}});
  CountingIpHelper counting(ip_);
  auto table =
      get_extended_tcp_table(counting, platform::kAfInet6, platform::kTcpTableOwnerPidConnections);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().chain(),
            "GetExtendedTcpTable(family 23): ERROR_INSUFFICIENT_BUFFER did not converge");
  EXPECT_EQ(counting.tcp_calls, 6);
}

// A listener read hands its error to the caller and logs nothing itself. The endpoint map instead
// logs one debug line per family and returns what it could read, here nothing; the IPv6 table is
// still tried after IPv4 failed. 1234 is 0x4d2 in the message.
TEST_F(TcpTableTest, AFailingCallNamesItsCodeAndTheEndpointMapCarriesOn) {
  write_machine({{"ip_helper_faults", {{"tcp_table_error", 1234}}}});
  auto listeners = read_tcp_listeners(ip_);
  ASSERT_FALSE(listeners);
  EXPECT_EQ(listeners.error().chain(), "GetExtendedTcpTable(family 2) failed: 0x4d2");
  EXPECT_TRUE(read_tcp_connection_tables(ip_).empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "DEBUG pivane_service::tcp_table: Could not read the IPv4 TCP table: "
                         "GetExtendedTcpTable(family 2) failed: 0x4d2",
                         "DEBUG pivane_service::tcp_table: Could not read the IPv6 TCP table: "
                         "GetExtendedTcpTable(family 23) failed: 0x4d2"}));
}

// The count is written as given, whether or not row_bytes has room for that many rows. The 0xAB
// filler makes a row copied by mistake differ from a zeroed one.
std::vector<std::uint8_t> hand_table(std::uint32_t count, std::size_t row_bytes) {
  std::vector<std::uint8_t> bytes(4 + row_bytes, 0xAB);
  std::memcpy(bytes.data(), &count, 4);
  return bytes;
}

TEST_F(TcpTableTest, ADeclaredCountBeyondTheBytesGivesNoRowsAndOneWarning) {
  // Two rows are declared, but after the count there are 47 bytes, one short of the 48 they need.
  // The first row is complete and is still not returned.
  const auto bytes = hand_table(2, 24 + 23);
  EXPECT_TRUE(copy_tcp_rows_v4(bytes).empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN pivane_service::tcp_table: GetExtendedTcpTable buffer (51 bytes) "
                         "shorter than declared 2 entries; truncating"}));
}

TEST_F(TcpTableTest, AnIpv6CountBeyondTheBytesGivesNoRowsAndOneWarning) {
  CountingIpHelper counting(ip_);
  // Three 56-byte rows are declared over 112 bytes, room for two. The mismatch comes back as a
  // success with no rows, so the caller sees an empty table and the warning is the sole sign of
  // it.
  counting.fixed = hand_table(3, 56 * 2);
  auto rows = read_tcp_table_v6(counting);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN pivane_service::tcp_table: GetExtendedTcpTable(AF_INET6) buffer "
                         "shorter than declared 3 entries; truncating"}));
}

TEST_F(TcpTableTest, AnEmptyTableGivesNoRowsAndNoWarning) {
  // A count of 0 wins over the 24 bytes behind it. In the next check three bytes cannot even hold
  // the count, and that too is an empty table without a warning.
  EXPECT_TRUE(copy_tcp_rows_v4(hand_table(0, 24)).empty());
  EXPECT_TRUE(copy_tcp_rows_v4(std::vector<std::uint8_t>{1, 0, 0}).empty());
  write_machine(json::Json::object());
  auto rows = read_tcp_table_v6(ip_);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_TRUE(rows->empty());
  auto map = read_tcp_connection_tables(ip_);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// The key is two 28-byte IPv6 socket addresses, local then remote: family, port, flow information,
// address, scope id. State and process id are set on the row but do not appear in the expected
// bytes.
TEST(Ipv6ResetKeyTest, IsTwoSocketAddressesByteForByte) {
  TcpRowV6 r;
  for (std::uint8_t i = 0; i < 16; ++i) {
    r.local_address[i] = 0x10 + i;
    r.remote_address[i] = 0x30 + i;
  }
  // The four bytes differ, so the byte order is visible: little-endian storage gives 01 02 03 04
  // in the key.
  r.local_scope_id = 0x04030201;
  r.remote_scope_id = 0x08070605;
  const std::uint8_t local_port[4] = {0x1F, 0x90, 0, 0};   // 8080 as the table stores it
  const std::uint8_t remote_port[4] = {0x01, 0xBB, 0, 0};  // 443
  // Copied as bytes, so the field holds network order as in a real table; assigning 8080 would
  // store the bytes the other way round.
  std::memcpy(&r.local_port, local_port, 4);
  std::memcpy(&r.remote_port, remote_port, 4);
  r.state = 5;
  r.owning_pid = 99;

  Ipv6ResetKey expected{};
  std::size_t at = 0;
  auto put = [&](std::initializer_list<std::uint8_t> bytes) {
    for (auto b : bytes) expected[at++] = b;
  };
  put({23, 0, 0x1F, 0x90, 0, 0, 0, 0});
  for (std::uint8_t i = 0; i < 16; ++i) put({static_cast<std::uint8_t>(0x10 + i)});
  put({0x01, 0x02, 0x03, 0x04});
  put({23, 0, 0x01, 0xBB, 0, 0, 0, 0});
  for (std::uint8_t i = 0; i < 16; ++i) put({static_cast<std::uint8_t>(0x30 + i)});
  put({0x05, 0x06, 0x07, 0x08});
  // Guards the expectation itself: both 28-byte halves have to be written out before the
  // comparison means anything.
  ASSERT_EQ(at, 56u);
  EXPECT_EQ(ipv6_reset_key(r), expected);
  EXPECT_EQ(host_port(r.local_port), 8080);
}

// The texts as the earlier writer, built on fmt, made them: the reference for the hand-written
// one.
std::string earlier_text(rules::Ipv4Addr a) {
  return fmt::format("{}.{}.{}.{}", a.value >> 24, (a.value >> 16) & 0xFF, (a.value >> 8) & 0xFF,
                     a.value & 0xFF);
}

std::string earlier_text(const Ipv6Addr& a) {
  if (a.is_ipv4_mapped()) return "::ffff:" + earlier_text(a.mapped_ipv4());
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>((a.bytes[2 * i] << 8) | a.bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs: 2001:db8:0:0:1:0:0:1 is
    // shortened at group 2, not group 5. A lone zero group is not shortened.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Together with the loop's own step this jumps past the run: a run of 3 starting at group 4
      // continues at group 7.
      i += best_len - 1;
      continue;
    }
    // No colon goes in front of the first group or right after "::", which already separates its
    // neighbours.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// The hand-written texts against the earlier writer: every pattern of zero groups (where "::"
// goes, ties included), group values of one to four digits, IPv4-mapped and near-mapped
// addresses, and IPv4 parts of each length; the rules' own text is the same writer.
TEST(AddressText, IsTheEarlierTextForEveryShape) {
  std::vector<IpAddress> cases;
  const std::uint16_t values[] = {1, 0xa, 0xf0, 0x123, 0xabc, 0x1000, 0xffff, 0x0db8};
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    for (std::size_t v = 0; v < std::size(values); ++v) {
      Ipv6Addr a;
      for (int g = 0; g < 8; ++g) {
        // Bit g of zeros blanks group g and the others take values in turn from v on, which makes
        // 256 * 8 = 2048 addresses. With v = 1 group 5 is 0xffff, so blanking just groups 0 to 4
        // yields an IPv4-mapped address.
        const std::uint16_t value = (zeros >> g) & 1 ? 0 : values[(v + g) % std::size(values)];
        a.bytes[2 * g] = static_cast<std::uint8_t>(value >> 8);
        a.bytes[2 * g + 1] = static_cast<std::uint8_t>(value);
      }
      cases.push_back(a);
    }
  }
  // The octets cover one, two and three digits, zeros included: 0x09630A64 is 9.99.10.100.
  const std::uint32_t v4s[] = {0,          1,          0x0A000001, 0x7F000001, 0xC0A80117,
                               0xCB007107, 0x09630A64, 0xFFFFFFFF, 0x00FF00FF, 0x64646464};
  for (std::uint32_t v : v4s) {
    cases.push_back(Ipv4Addr{v});
    cases.push_back(Ipv6Addr::from_ipv4_mapped(Ipv4Addr{v}));
    // Not mapped: ::fffe:..., ::1:ffff:..., and ffff in the wrong groups.
    for (int at : {9, 10, 11}) {
      Ipv6Addr near = Ipv6Addr::from_ipv4_mapped(Ipv4Addr{v});
      // Flipping the low bit turns byte 9 from 00 to 01, or byte 10 or 11 from ff to fe. Each is
      // enough to break the mapped prefix, so the text has to be in plain groups.
      near.bytes[at] ^= 1;
      cases.push_back(near);
    }
  }
  // A fixed seed gives the same cases on every run, so a failure can be repeated. It must not be
  // 0, since this shift-and-xor generator would then return 0 forever.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  const auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 2000; ++i) {
    cases.push_back(Ipv4Addr{static_cast<std::uint32_t>(next())});
    Ipv6Addr a;
    for (auto& b : a.bytes) b = static_cast<std::uint8_t>(next());
    // Zero about half of the groups, so that runs of zeros are common.
    const std::uint64_t zero = next();
    for (int g = 0; g < 8; ++g)
      if ((zero >> g) & 1) a.bytes[2 * g] = a.bytes[2 * g + 1] = 0;
    cases.push_back(a);
  }
  for (const auto& a : cases) {
    const std::string expected = std::visit([](const auto& x) { return earlier_text(x); }, a);
    EXPECT_EQ(address_text(a), expected);
    EXPECT_EQ(std::visit([](const auto& x) { return rules::to_string(x); }, a), expected);
    // Starts with a character already in the string, so an append that overwrites or clears would
    // show.
    std::string appended = "x";
    append_address_text(appended, a);
    EXPECT_EQ(appended, "x" + expected);
  }
}

TEST(AddressText, SpelledOut) {
  // The expected texts are literals, so a mistake shared by both writers would still show here. In
  // 1:0:2:: the lone zero stays and the run of five is shortened; in 2001:0:0:1::1 the later run
  // wins because it is longer.
  const std::vector<std::pair<IpAddress, std::string>> cases{
      {Ipv4Addr{0}, "0.0.0.0"},
      {Ipv4Addr{0xFFFFFFFF}, "255.255.255.255"},
      {Ipv4Addr{0x0A640009}, "10.100.0.9"},
      {Ipv6Addr{}, "::"},
      {v6("::1"), "::1"},
      {v6("1::"), "1::"},
      {v6("1:0:2::"), "1:0:2::"},
      {v6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {v6("2001:0:0:1:0:0:0:1"), "2001:0:0:1::1"},
      {v6("1:2:3:4:5:6:7:0"), "1:2:3:4:5:6:7:0"},
      {v6("::ffff:10.0.0.5"), "::ffff:10.0.0.5"},
      {v6("::fffe:a00:5"), "::fffe:a00:5"},
      {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [a, text] : cases) EXPECT_EQ(address_text(a), text);
}

}  // namespace
}  // namespace pivane::service::tcp_table
