/*
 * These tests drive the simulated IP helper and the simulated NSI library through a machine file
 * on disk. Each test writes a JSON machine, makes calls through the simulators, then checks return
 * codes and, where state should change, the machine loaded again from the same file. Injected
 * faults travel in that file too, under ip_helper_faults, so a case must write its machine before
 * it makes the call. Resets delete a row from tcp_connections and add a record to tcp_resets. The
 * notification tests edit the file while callbacks are registered and wait for them on condition
 * variables.
 */
#include "platform/sim/sim_ip_helper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/sim/machine.hpp"
#include "platform/sim/sim_system_libraries.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

using testing::TempRoot;

// The addresses stay text and the port is in host order here, unlike the packed forms that the
// calls under test take. The fixed state is 5 for each row.
json::Json row(const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport,
               std::uint32_t pid) {
  return {{"local_address", local}, {"local_port", lport}, {"remote_address", remote},
          {"remote_port", rport},   {"owning_pid", pid},   {"state", 5}};
}

// A port as the TCP table stores it: network order in the low 16 bits.
std::uint32_t port_field(std::uint16_t port) {
  // The bytes are laid out first and then copied, so the memory order is right whatever the host's
  // byte order. Port 443 is 0x01BB, giving bytes 01 BB 00 00, which a little-endian host reads as
  // 0xBB01.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port), 0, 0};
  std::uint32_t field;
  std::memcpy(&field, bytes, 4);
  return field;
}

class SimIpHelperTest : public ::testing::Test {
 protected:
  // Replaces the whole document rather than merging into it, so rows, faults and reset records
  // left by an earlier case vanish.
  void write_machine(const json::Json& machine) {
    testing::edit_machine(sim_.root(), [&](json::Json& doc) { doc = machine; });
  }
  // The first two rows differ only in local port, so a reset that matched too loosely would show.
  // The third is plain IPv6 and the fourth IPv4-mapped, and both are reached through NSI in these
  // tests.
  json::Json base() {
    return {{"tcp_connections",
             json::Json::array({row("10.0.0.5", 50000, "203.0.113.7", 443, 6120),
                                row("10.0.0.5", 50001, "203.0.113.7", 443, 6120),
                                row("2001:db8::5", 50002, "2001:db8::7", 443, 7044),
                                row("::ffff:10.0.0.5", 50003, "::ffff:198.51.100.9", 80, 7350)})}};
  }
  Machine machine() { return load_machine(sim_.root().machine_file()).value(); }

  TempRoot sim_;
  // Must follow sim_, because members are initialised in declaration order and this initialiser
  // asks sim_ for the file's path.
  SimIpHelper ip_{sim_.root().machine_file()};
};

// One success and three refusals. Each refusal must leave all four rows in place and record
// nothing.
TEST_F(SimIpHelperTest, SetTcpEntryResetsTheMatchingRowOnly) {
  struct Case {
    const char* name;
    json::Json faults;
    RawTcpRowV4 row;
    std::uint32_t code;
    std::size_t rows_left;
  };
  const RawTcpRowV4 first{.state = kTcpStateDeleteTcb,
                          .local_address = {10, 0, 0, 5},
                          .local_port = port_field(50000),
                          .remote_address = {203, 0, 113, 7},
                          .remote_port = port_field(443)};
  // Shares three of the four address and port fields with a real row, so the call has to compare
  // the remote port as well to answer not found.
  RawTcpRowV4 other_port = first;
  other_port.remote_port = port_field(444);
  RawTcpRowV4 not_delete = first;
  not_delete.state = 5;
  const std::vector<Case> cases = {
      {"the row", json::Json::object(), first, 0, 3},
      {"no such remote port", json::Json::object(), other_port, kErrorNotFound, 4},
      {"only state 12 is taken", json::Json::object(), not_delete, kErrorInvalidParameter, 4},
      {"a fault", {{"set_tcp_entry_error", 5}}, first, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json m = base();
    m["ip_helper_faults"] = c.faults;
    write_machine(m);
    EXPECT_EQ(ip_.set_tcp_entry(c.row), c.code);
    const Machine after = machine();
    EXPECT_EQ(after.tcp_connections.size(), c.rows_left);
    if (c.code != 0) {
      EXPECT_TRUE(after.tcp_resets.empty());
      continue;
    }
    // With the 50000 row gone, its near twin on 50001 moves to the front, which shows that the
    // right one of the two was removed.
    EXPECT_EQ(after.tcp_connections[0].local_port, 50001);
    EXPECT_EQ(after.tcp_resets, (std::vector<TcpReset>{{"ipv4", "10.0.0.5", 50000, "203.0.113.7",
                                                        443, 6120, "SetTcpEntry"}}));
  }
}

// Two SOCKADDR_IN6 records, local then remote.
std::vector<std::uint8_t> reset_key(const char* local, std::uint16_t lport, const char* remote,
                                    std::uint16_t rport) {
  // Two records of 28 bytes each, the second starting at offset 28. Fields that are not set below,
  // such as flow information and scope id, stay zero.
  std::vector<std::uint8_t> key(56, 0);
  auto put = [&](std::size_t at, const char* address, std::uint16_t port) {
    // The low byte of the little-endian address family; 23 is AF_INET6 on Windows. The port
    // follows at offset 2 with its high byte first, and the address at offset 8.
    key[at] = 23;
    key[at + 2] = static_cast<std::uint8_t>(port >> 8);
    key[at + 3] = static_cast<std::uint8_t>(port);
    auto raw = parse_raw_address(address);
    // Callers pass IPv6 text, IPv4-mapped forms included, so there are 16 address bytes to copy.
    std::memcpy(key.data() + at + 8, raw->bytes.data(), 16);
  };
  put(0, local, lport);
  put(28, remote, rport);
  return key;
}

// One libraries object serves all cases, so each load has to reflect the faults written just
// before it.
TEST_F(SimIpHelperTest, NsiLoadsUnlessTheLibraryOrItsExportIsMissing) {
  SimSystemLibraries libraries(sim_.root().machine_file());
  struct Case {
    json::Json faults;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {json::Json::object(), std::nullopt},
      {{{"nsi_missing", true}}, "The specified module could not be found. (os error 126)"},
      {{{"nsi_export_missing", true}},
       "The specified procedure could not be found. (os error 127)"},
  };
  for (const auto& c : cases) {
    json::Json m = base();
    m["ip_helper_faults"] = c.faults;
    write_machine(m);
    auto nsi = libraries.load_nsi_set_all_parameters();
    if (!c.error) {
      EXPECT_TRUE(nsi) << nsi.error().chain();
      continue;
    }
    // Stops the test here if the load succeeded, since the next line reads the error.
    ASSERT_FALSE(nsi);
    EXPECT_EQ(nsi.error().chain(), *c.error);
  }
}

// Each refused case changes one argument of the accepted first call, or adds a fault, so a failure
// points at a single check.
TEST_F(SimIpHelperTest, NsiDeletesOneIpv6ConnectionAndChecksEveryArgument) {
  SimSystemLibraries libraries(sim_.root().machine_file());
  const auto key = reset_key("2001:db8::5", 50002, "2001:db8::7", 443);
  const auto mapped = reset_key("::ffff:10.0.0.5", 50003, "::ffff:198.51.100.9", 80);
  // Differs from the real row only in the last byte of the remote address, 8 instead of 7.
  const auto unknown = reset_key("2001:db8::5", 50002, "2001:db8::8", 443);
  auto wrong_module = std::vector<std::uint8_t>(kNpiMsTcpModuleId.begin(), kNpiMsTcpModuleId.end());
  // Flips one bit in the second half of the id, so comparing only the first eight bytes would not
  // notice it.
  wrong_module[8] ^= 1;
  const std::vector<std::uint8_t> module(kNpiMsTcpModuleId.begin(), kNpiMsTcpModuleId.end());
  const std::vector<std::uint8_t> parameters = {1};
  struct Case {
    const char* name;
    json::Json faults;
    std::uint32_t store, action;
    std::vector<std::uint8_t> module_id;
    std::uint32_t object;
    std::vector<std::uint8_t> key, parameters;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"the connection", json::Json::object(), 1, 2, module, 16, key, {}, 0},
      {"an IPv4-mapped one", json::Json::object(), 1, 2, module, 16, mapped, {}, 0},
      {"no such connection", json::Json::object(), 1, 2, module, 16, unknown, {}, kErrorNotFound},
      {"another store", json::Json::object(), 0, 2, module, 16, key, {}, kErrorInvalidParameter},
      {"another action", json::Json::object(), 1, 1, module, 16, key, {}, kErrorInvalidParameter},
      {"another module",
       json::Json::object(),
       1,
       2,
       wrong_module,
       16,
       key,
       {},
       kErrorInvalidParameter},
      {"another object", json::Json::object(), 1, 2, module, 15, key, {}, kErrorInvalidParameter},
      {"a short key",
       json::Json::object(),
       1,
       2,
       module,
       16,
       std::vector<std::uint8_t>(key.begin(), key.end() - 1),
       {},
       kErrorInvalidParameter},
      {"a parameter block", json::Json::object(), 1, 2, module, 16, key, parameters,
       kErrorInvalidParameter},
      {"a fault", {{"nsi_set_error", 1236}}, 1, 2, module, 16, key, {}, 1236},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json m = base();
    m["ip_helper_faults"] = c.faults;
    write_machine(m);
    auto nsi = libraries.load_nsi_set_all_parameters();
    ASSERT_TRUE(nsi) << nsi.error().chain();
    EXPECT_EQ((*nsi)->call(c.store, c.action, c.module_id, c.object, c.key, c.parameters), c.code);
    const Machine after = machine();
    // A success moves exactly one connection into the reset list: four rows become three and one
    // record appears. A refusal changes neither.
    EXPECT_EQ(after.tcp_connections.size(), c.code == 0 ? 3u : 4u);
    EXPECT_EQ(after.tcp_resets.size(), c.code == 0 ? 1u : 0u);
  }
  // The record names the row as the table held it.
  write_machine(base());
  auto nsi = libraries.load_nsi_set_all_parameters();
  ASSERT_TRUE(nsi);
  ASSERT_EQ((*nsi)->call(1, 2, module, 16, key, {}), 0u);
  // The process id 7044 is not part of the key, so its presence shows that the record was filled
  // from the matched row.
  EXPECT_EQ(machine().tcp_resets,
            (std::vector<TcpReset>{
                {"ipv6", "2001:db8::5", 50002, "2001:db8::7", 443, 7044, "NsiSetAllParameters"}}));
}

// Counts callbacks; waits for a count with a generous bound so a slow machine never fails it.
class Calls {
 public:
  void operator()() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Returns false after 20 seconds without enough calls. More calls than asked for also satisfy
  // it, so tests that need an exact number check count() afterwards.
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// One adapter with one address, and one route through it. Changing a single argument between two
// writes therefore edits only the address, the adapter status or the route.
json::Json network(const char* address, std::uint32_t status, const char* route) {
  return {
      {"adapters", json::Json::array({{{"net_luid_index", 1},
                                       {"if_index", 7},
                                       {"adapter_name", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"},
                                       {"friendly_name", "Ethernet"},
                                       {"oper_status", status},
                                       {"unicast", json::Json::array({{{"address", address}}})}}})},
      {"routes", json::Json::array({{{"destination", route}, {"interface", "Ethernet"}}})}};
}

TEST_F(SimIpHelperTest, NotificationsFollowTheirPartOfTheMachine) {
  write_machine(network("10.0.0.5", 1, "0.0.0.0/0"));
  // Declared before the notifications, so they are destroyed after them and a late callback never
  // reaches a dead counter. They are passed by std::ref because a class holding a mutex cannot be
  // copied.
  Calls addresses, routes, v6_addresses;
  auto a = ip_.notify_unicast_address_change(kAfUnspec, std::ref(addresses));
  auto r = ip_.notify_route_change(kAfInet, std::ref(routes));
  auto v6 = ip_.notify_unicast_address_change(kAfInet6, std::ref(v6_addresses));
  ASSERT_EQ(a.code, 0u);
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(v6.code, 0u);

  // A new address fires the address notification; the routes stayed as they were.
  write_machine(network("10.0.0.6", 1, "0.0.0.0/0"));
  // Waiting here keeps the edits apart; otherwise the next write could land before this one was
  // noticed and the two would be seen as one change.
  ASSERT_TRUE(addresses.wait_for(1));
  // The route change comes after, so the route watcher has seen the address edit by then.
  write_machine(network("10.0.0.6", 1, "10.0.0.0/8"));
  ASSERT_TRUE(routes.wait_for(1));
  // The wait above accepts one or more calls, so this is what shows that the address edit did not
  // fire the route callback.
  EXPECT_EQ(routes.count(), 1);
  // The adapter going down is an address change for every family.
  write_machine(network("10.0.0.6", 2, "10.0.0.0/8"));
  // The second call counts on top of the one from the address edit, while the IPv6 watcher is
  // expected to have its first.
  ASSERT_TRUE(addresses.wait_for(2));
  ASSERT_TRUE(v6_addresses.wait_for(1));
  EXPECT_EQ(v6_addresses.count(), 1);  // the IPv4 address change before it was none of its business
}

TEST_F(SimIpHelperTest, ARequestFailsWithItsFault) {
  json::Json m = network("10.0.0.5", 1, "0.0.0.0/0");
  m["ip_helper_faults"] = {{"notify_address_error", 8}, {"notify_route_error", 1450}};
  write_machine(m);
  auto a = ip_.notify_unicast_address_change(kAfUnspec, [] {});
  auto r = ip_.notify_route_change(kAfUnspec, [] {});
  EXPECT_EQ(a.code, 8u);
  EXPECT_FALSE(a.notification);
  EXPECT_EQ(r.code, 1450u);
  EXPECT_FALSE(r.notification);
  // The route fault 1450 is still in the file, so this answer also shows that the family is
  // checked before the fault applies.
  EXPECT_EQ(ip_.notify_route_change(99, [] {}).code, kErrorInvalidParameter);
}

TEST_F(SimIpHelperTest, DroppingANotificationWaitsForItsRunningCallback) {
  write_machine(network("10.0.0.5", 1, "0.0.0.0/0"));
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  // Parks the callback until the test sets release. The wait gives up the mutex while it sleeps,
  // so the other threads can take it, and finished is set only on the way out.
  auto answer = ip_.notify_unicast_address_change(kAfUnspec, [&] {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  ASSERT_EQ(answer.code, 0u);
  write_machine(network("10.0.0.6", 1, "0.0.0.0/0"));
  {
    // Makes sure the callback is already running before the notification is dropped; otherwise the
    // reset might find nothing to wait for.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  bool finished_when_dropped = false;
  // The reset blocks until the callback returns, and the callback waits for release, so dropping
  // on the test thread would deadlock.
  std::thread dropper([&] {
    answer.notification.reset();
    std::lock_guard lock(mutex);
    finished_when_dropped = finished;
  });
  {
    // Setting the flag under the mutex keeps the callback from missing the wake-up between testing
    // release and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Joining first makes the plain bool written by the other thread readable here without a lock.
  dropper.join();
  EXPECT_TRUE(finished_when_dropped);
}

}  // namespace
}  // namespace pivane::platform::sim
