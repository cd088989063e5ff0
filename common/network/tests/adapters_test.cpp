/*
 * Checks how raw adapter lists, routing rows and registry values become adapters, route maps and a
 * network snapshot. The first tests use a scripted IP Helper that hands out one prepared answer
 * per adapter-list call and records its arguments, so they pin the number and shape of the calls
 * as well as the result. Registry values live in a simulated registry under a temporary root,
 * which has to exist before the registry opens its file. The last tests run the same code on a
 * simulated machine loaded from a fixture, whose JSON a test may edit before the simulated helper
 * is built.
 */
#include "common/network/adapters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/rules/address.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::rules {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stand in the
// namespace of their types; elsewhere a failed comparison could not print the addresses as text.
void PrintTo(const Ipv4Addr& a, std::ostream* os) { *os << to_string(a); }
void PrintTo(const Ipv6Addr& a, std::ostream* os) { *os << to_string(a); }
void PrintTo(const Ipv4Net& n, std::ostream* os) { *os << to_string(n); }
void PrintTo(const Ipv6Net& n, std::ostream* os) { *os << to_string(n); }
}  // namespace pivane::rules

namespace pivane::network {
void PrintTo(AdapterType t, std::ostream* os) { *os << adapter_type_name(t); }
// Prints each field that operator== compares, so two entries that differ only in a flag or the
// scope id can be told apart in a failure message.
void PrintTo(const Ipv6AddrInfo& a, std::ostream* os) {
  *os << rules::to_string(a.addr) << "%" << a.scope_id << (a.preferred ? " preferred" : "")
      << (a.temporary ? " temporary" : "");
}
}  // namespace pivane::network

namespace pivane::network {
namespace {

using platform::AdaptersAnswer;
using platform::RawAdapter;
using platform::RawAddress;
using platform::RawRoute;
using platform::RawUnicastAddress;
using platform::RegType;
using platform::RegValue;
using platform::sim::adapter_connection_key;
using platform::sim::testing::TempRoot;
using Kind = NetworkError::Kind;

// ---------------------------------------------------------------------------------------------
// Helpers

RawAddress raw(std::string_view text) {
  auto a = platform::sim::parse_raw_address(text);
  // A bad literal is reported here, and an empty address is returned so the test can run on to its
  // own expectations.
  EXPECT_TRUE(a) << text;
  return a.value_or(RawAddress{});
}
// These four unwrap the parse result unchecked, so the literals given to them have to be valid.
rules::Ipv4Addr ip4(std::string_view text) { return rules::parse_ipv4(text).value(); }
rules::Ipv6Addr ip6(std::string_view text) { return rules::parse_ipv6(text).value(); }
Ipv4Prefix net4(std::string_view text) { return rules::parse_ipv4_net(text).value(); }
Ipv6Prefix net6(std::string_view text) { return rules::parse_ipv6_net(text).value(); }

// The length is passed on unchecked, which lets tests build rows no valid prefix could have, such
// as length 33 on an IPv4 address.
RawRoute route(std::uint64_t luid, std::string_view prefix, std::uint8_t length) {
  return RawRoute{luid, raw(prefix), length};
}

// A UTF-16 text built from code units, so unpaired surrogates can be written.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }
// The order decides whether the two pair up: high then low is one valid character, while low then
// high leaves both unpaired. The tests use the second order.
constexpr char16_t kHighSurrogate = 0xD800;
constexpr char16_t kLowSurrogate = 0xDC00;

// The defaults describe an Ethernet adapter that is up and has no addresses, so a test sets only
// the field it is about. The index 7 is what IPv6 addresses get as scope id unless a test changes
// it.
RawAdapter adapter(std::uint64_t luid, std::string name, std::u16string friendly = u"Ethernet",
                   std::u16string description = u"Test NIC") {
  RawAdapter a;
  a.luid = luid;
  a.adapter_name = std::move(name);
  a.friendly_name = std::move(friendly);
  a.description = std::move(description);
  a.if_type = 6;
  a.oper_status = 1;
  a.ipv6_if_index = 7;
  return a;
}

// Spells out a missing code, so a failure message separates "no code" from a code of 0.
std::string show(const NetworkError& e) {
  return e.display() +
         (e.code ? " (code " + std::to_string(*e.code) + ")" : std::string(" (no code)"));
}

// IP Helper that answers from a script and records what it was asked.
class FakeIpHelper final : public platform::IpHelper {
 public:
  std::vector<AdaptersAnswer> adapter_script;  // one answer per call, in order
  // The default is success with a present but empty table, so tests about adapters need not set
  // any routes.
  platform::RoutesAnswer routes{0, std::vector<RawRoute>{}};

  // Its length doubles as the script position: the size is recorded first, so call n reads
  // adapter_script[n - 1].
  std::vector<std::size_t> offered;  // buffer sizes, one per adapter-list call
  std::vector<std::uint16_t> adapter_families;
  std::vector<std::uint32_t> adapter_flags;
  std::vector<std::uint16_t> route_families;

  AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                        std::size_t size) override {
    offered.push_back(size);
    adapter_families.push_back(family);
    adapter_flags.push_back(flags);
    // A call past the script fails the test, then answers success with size 0. enumerate_adapters
    // takes that for "no adapters", so it ends instead of asking again.
    if (offered.size() > adapter_script.size()) {
      ADD_FAILURE() << "unscripted adapter-list call " << offered.size();
      return {0, 0, {}};
    }
    return adapter_script[offered.size() - 1];
  }
  platform::RoutesAnswer get_ip_forward_table(std::uint16_t family) override {
    route_families.push_back(family);
    return routes;
  }
  platform::BestRouteAnswer get_best_route(const RawAddress&) override {
    // Reading adapters and routes needs neither the best route nor the TCP table, so being asked
    // for either one fails the test.
    ADD_FAILURE() << "best route asked";
    return {1231, 0};
  }
  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t>, std::uint32_t&, bool, std::uint16_t,
                                       std::uint32_t) override {
    ADD_FAILURE() << "TCP table asked";
    return platform::kErrorInvalidParameter;
  }
};

// The default size only has to be nonzero, because a successful answer of size 0 counts as no
// adapters whatever the list holds.
FakeIpHelper answering(std::vector<RawAdapter> adapters, std::size_t size = 4000) {
  FakeIpHelper ip;
  ip.adapter_script.push_back({0, size, std::move(adapters)});
  return ip;
}

// Forwards to the sim registry and records every value read.
class RecordingRegistry final : public platform::Registry {
 public:
  explicit RecordingRegistry(const platform::Registry& inner) : inner_(inner) {}
  // Mutable because get_value is const in the interface, yet has to record.
  mutable std::vector<std::string> reads;  // "key|name"

  Result<RegValue> get_value(std::string_view key, std::string_view name) const override {
    // Recorded before forwarding, so a read that finds nothing shows up too.
    reads.push_back(std::string(key) + "|" + std::string(name));
    return inner_.get_value(key, name);
  }
  // Writing and deleting answer with an error, so code that tried to change the registry could not
  // succeed unnoticed.
  Result<> set_value(std::string_view, std::string_view, const RegValue&) override {
    return fail("read only");
  }
  Result<> delete_value(std::string_view, std::string_view) override { return fail("read only"); }
  Result<> create_key(std::string_view) override { return fail("read only"); }
  Result<> delete_key(std::string_view) override { return fail("read only"); }
  Result<std::vector<std::string>> subkeys(std::string_view key) const override {
    return inner_.subkeys(key);
  }
  Result<std::vector<std::string>> value_names(std::string_view key) const override {
    return inner_.value_names(key);
  }

 private:
  const platform::Registry& inner_;
};

// An empty sim machine whose registry holds what a test writes into it.
struct RegistryMachine {
  // Declared before the registry on purpose: members are built in declaration order and destroyed
  // in reverse, and the registry's file lies inside this root.
  TempRoot sim;
  platform::sim::SimRegistry registry{sim.root().registry_file()};

  void set_pnp(std::string_view guid, const RegValue& value) {
    auto r = registry.set_value(adapter_connection_key(guid), "PnPInstanceId", value);
    // ASSERT_TRUE leaves only this helper, not the calling test, which goes on without the value.
    ASSERT_TRUE(r) << r.error().chain();
  }
};

// Sends one raw adapter through the whole of enumerate_adapters, so the field tests below check
// the conversion as callers see it and not a single helper.
NetworkAdapter enumerate_one(const RawAdapter& raw_adapter, const platform::Registry& registry) {
  FakeIpHelper ip = answering({raw_adapter});
  auto result = enumerate_adapters(ip, registry);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // good result. EXPECT is used because ASSERT needs a function returning void.
  EXPECT_TRUE(result) << show(result.error());
  if (!result || result->size() != 1) {
    ADD_FAILURE() << "expected one adapter";
    return {};
  }
  return result->front();
}

// ---------------------------------------------------------------------------------------------
// NetworkError texts

TEST(NetworkErrorDisplay, EachKindHasItsText) {
  // The code stays out of the display unless the text already names it: the change monitor case
  // has code 6 and shows no number. to_error must carry the same words, since callers holding the
  // common error type see nothing else.
  struct Case {
    NetworkError error;
    std::string display;
  };
  const Case cases[] = {
      {{Kind::AdapterDetection, 111, "GetAdaptersAddresses failed with code 111"},
       "Failed to detect network adapters: GetAdaptersAddresses failed with code 111"},
      {{Kind::RoutingTable, std::nullopt, "Routing table pointer is null"},
       "Failed to read routing table: Routing table pointer is null"},
      {{Kind::ChangeMonitor, 6, "NotifyIpInterfaceChange failed"},
       "Failed to monitor network changes: NotifyIpInterfaceChange failed"},
      {{Kind::PermissionDenied, std::nullopt, "adding filters"},
       "Permission denied while adding filters. Try running as administrator."},
      {{Kind::NoAdapters, std::nullopt, ""}, "No network adapters were found on this system."},
      {{Kind::Internal, std::nullopt, "state lost"}, "An internal error occurred: state lost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
}

// ---------------------------------------------------------------------------------------------
// enumerate_adapters: the buffer and the call results

TEST(EnumerateAdapters, FirstCallOffers15000BytesWithUnspecifiedFamilyAndFlags14) {
  RegistryMachine m;
  FakeIpHelper ip = answering({adapter(1, "{A}")});
  auto result = enumerate_adapters(ip, m.registry);
  ASSERT_TRUE(result) << show(result.error());
  EXPECT_EQ(ip.offered, (std::vector<std::size_t>{15000}));
  EXPECT_EQ(ip.adapter_families, (std::vector<std::uint16_t>{platform::kAfUnspec}));
  EXPECT_EQ(ip.adapter_flags, (std::vector<std::uint32_t>{14}));
  // Listing adapters must not touch the routing table; that is a separate step of the capture.
  EXPECT_TRUE(ip.route_families.empty());
}

// The retry offers the size the system asked for, rounded up to a multiple of eight: 20001 and
// 20007 both become 20008, while 20000 stays. The asked size replaces the old one even when it is
// smaller, so an answer of 1 leads to a buffer of 8 and not to another 15000.
TEST(EnumerateAdapters, RegrowsToTheAskedSizeRoundedUpToEight) {
  RegistryMachine m;
  struct Case {
    std::vector<std::size_t> asked;  // the sizes the 111 answers ask for, then success
    std::vector<std::size_t> offered;
  };
  const Case cases[] = {
      {{20000}, {15000, 20000}},  // the list needs 20000 bytes: the second call succeeds
      {{20001}, {15000, 20008}},
      {{20007}, {15000, 20008}},
      {{15001}, {15000, 15008}},
      {{1}, {15000, 8}},
      {{20000, 30001}, {15000, 20000, 30008}},  // grew once more: the third call succeeds
      {{16384, 16385}, {15000, 16384, 16392}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.asked));
    FakeIpHelper ip;
    // Each asked size becomes one overflow answer and a success follows, so the number of calls is
    // one more than the number of asked sizes.
    for (std::size_t size : c.asked)
      ip.adapter_script.push_back({platform::kErrorBufferOverflow, size, {}});
    ip.adapter_script.push_back({0, c.asked.back(), {adapter(5, "{A}")}});
    auto result = enumerate_adapters(ip, m.registry);
    ASSERT_TRUE(result) << show(result.error());
    EXPECT_EQ(result->size(), 1u);
    EXPECT_EQ(ip.offered, c.offered);
    // Retries must repeat the flags of the first call, or the size asked for would belong to
    // another query.
    EXPECT_EQ(ip.adapter_flags, std::vector<std::uint32_t>(c.offered.size(), 14));
  }
}

// Three calls are the limit. The script holds a fourth answer that would succeed, so a further
// retry would show as a result instead of an error. The 28000 asked for by the third answer is
// never offered, and 24001 appears as 24008.
TEST(EnumerateAdapters, ThirdOverflowIsAdapterDetectionAndNoFourthCall) {
  RegistryMachine m;
  FakeIpHelper ip;
  ip.adapter_script = {
      {111, 20000, {}}, {111, 24001, {}}, {111, 28000, {}}, {0, 28000, {adapter(1, "{A}")}}};
  auto result = enumerate_adapters(ip, m.registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::AdapterDetection);
  EXPECT_EQ(result.error().code, 111u);
  EXPECT_EQ(result.error().text, "GetAdaptersAddresses failed with code 111");
  EXPECT_EQ(result.error().display(),
            "Failed to detect network adapters: GetAdaptersAddresses failed with code 111");
  EXPECT_EQ(result.error().to_error().message(), result.error().display());
  EXPECT_EQ(ip.offered, (std::vector<std::size_t>{15000, 20000, 24008}));
}

// Only code 111 leads to another call. The last two rows overflow first and then fail otherwise:
// the reported code is that of the last call, 87 or 14, not the earlier 111.
TEST(EnumerateAdapters, OtherFailureCodesAreAdapterDetectionWithTheCode) {
  RegistryMachine m;
  struct Case {
    std::vector<AdaptersAnswer> script;
    std::uint32_t code;
    std::size_t calls;
  };
  const Case cases[] = {
      {{{8, 0, {}}}, 8, 1},
      {{{87, 0, {}}}, 87, 1},
      {{{5, 0, {}}}, 5, 1},
      {{{1, 0, {}}}, 1, 1},
      {{{122, 40000, {}}}, 122, 1},  // insufficient buffer is not the overflow that regrows
      {{{4294967295u, 0, {}}}, 4294967295u, 1},
      {{{111, 20000, {}}, {87, 0, {}}}, 87, 2},
      {{{111, 20000, {}}, {111, 22000, {}}, {14, 0, {}}}, 14, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeIpHelper ip;
    ip.adapter_script = c.script;
    auto result = enumerate_adapters(ip, m.registry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::AdapterDetection);
    EXPECT_EQ(result.error().code, c.code);
    // The code is printed as an unsigned number, so 4294967295 must not turn into -1.
    EXPECT_EQ(result.error().display(),
              "Failed to detect network adapters: GetAdaptersAddresses failed with code " +
                  std::to_string(c.code));
    EXPECT_EQ(ip.offered.size(), c.calls);
  }
}

// Three different answers end as the same error: the no-data code on the first, second or third
// call, success with size 0, and success with an empty list.
TEST(EnumerateAdapters, NoDataEmptySizeOrEmptyListIsNoAdapters) {
  RegistryMachine m;
  const std::vector<AdaptersAnswer> scripts[] = {
      {{platform::kErrorNoData, 0, {}}},
      {{111, 20000, {}}, {platform::kErrorNoData, 0, {}}},
      {{111, 20000, {}}, {111, 21000, {}}, {platform::kErrorNoData, 0, {}}},
      {{0, 0, {}}},
      {{0, 0, {adapter(1, "{A}")}}},  // a size of 0 wins over whatever the list holds
      {{111, 20000, {}}, {0, 0, {}}},
      {{0, 600, {}}},  // a size but no adapter in the list
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.size());
    FakeIpHelper ip;
    ip.adapter_script = script;
    auto result = enumerate_adapters(ip, m.registry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::NoAdapters) << show(result.error());
    // Finding no adapters is not reported as a failed call, so even the no-data rows carry no
    // code.
    EXPECT_EQ(result.error().code, std::nullopt);
    EXPECT_EQ(result.error().display(), "No network adapters were found on this system.");
    EXPECT_EQ(ip.offered.size(), script.size());
  }
}

// The LUIDs are neither ascending nor descending, so sorting in either direction would break the
// expectations. The largest 64-bit value shows that no bits are lost.
TEST(EnumerateAdapters, KeepsTheOrderAndLuidsOfTheList) {
  RegistryMachine m;
  FakeIpHelper ip =
      answering({adapter(19984723380011008u, "{B}", u"Wi-Fi"), adapter(1, "{A}", u"Ethernet"),
                 adapter(0xFFFFFFFFFFFFFFFFu, "{C}", u"VPN")});
  auto result = enumerate_adapters(ip, m.registry);
  ASSERT_TRUE(result) << show(result.error());
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0].luid, 19984723380011008u);
  EXPECT_EQ((*result)[0].name, "Wi-Fi");
  EXPECT_EQ((*result)[1].luid, 1u);
  EXPECT_EQ((*result)[2].luid, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ((*result)[2].guid, "{C}");
}

// ---------------------------------------------------------------------------------------------
// enumerate_adapters: names, GUID and description

TEST(EnumerateAdapters, NameIsTheFirstUsableOfFriendlyDescriptionAndAdapterName) {
  RegistryMachine m;
  // The GUID follows its own rule: it is the adapter name whenever that is valid UTF-8, even if
  // blank, and otherwise empty. In the last row 0xC3 starts a two-byte sequence that 0x28 cannot
  // continue, so both the name and the GUID fall back.
  struct Case {
    std::u16string friendly;
    std::u16string description;
    std::string adapter_name;
    std::string name;
    std::string guid;
  };
  const Case cases[] = {
      {u"Ethernet", u"Intel NIC", "{G}", "Ethernet", "{G}"},
      {u"  Wi-Fi \t", u"Intel NIC", "{G}", "  Wi-Fi \t", "{G}"},  // kept untrimmed
      {u"", u"Intel NIC #2", "{G}", "Intel NIC #2", "{G}"},       // the description as given
      {u" \t ", u"  ", "{G}", "{G}", "{G}"},
      {u"\u3000", u"\u00A0", "{G}", "{G}", "{G}"},  // Unicode blanks are blank too
      {units({u'E', kHighSurrogate}), u"Desc", "{G}", "Desc", "{G}"},
      {units({kLowSurrogate}), units({u'D', kHighSurrogate, u'x'}), "{G}", "{G}", "{G}"},
      {u"", u"", "\xC3\xA9t", "\xC3\xA9t", "\xC3\xA9t"},
      {u"\U0001F310 Net", u"", "{G}", "\xF0\x9F\x8C\x90 Net", "{G}"},  // a paired surrogate is fine
      {u"", u"Desc", "\xFF{G}", "Desc", ""},
      {u"", u" ", "  ", "Unknown", "  "},
      {u"", u"", "", "Unknown", ""},
      {units({kHighSurrogate}), units({kLowSurrogate, kHighSurrogate}), "\xC3\x28", "Unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkAdapter a =
        enumerate_one(adapter(3, c.adapter_name, c.friendly, c.description), m.registry);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.guid, c.guid);
  }
}

// Trimming comes first, then one cut at the last " #" if only ASCII digits follow it. "Adapter #2
// \r\n" is trimmed to "Adapter #2" and cut to "Adapter", while " #5" is trimmed to "#5", which has
// no space left before the sign and so stays. "Net #1 #2" loses one suffix only.
TEST(EnumerateAdapters, DescriptionIsTrimmedAndLosesANumberSuffix) {
  RegistryMachine m;
  struct Case {
    std::u16string raw;
    std::string stored;
  };
  const Case cases[] = {
      {u"Intel(R) Ethernet #12", "Intel(R) Ethernet"},
      {u"  Contoso VPN Virtual Adapter #2  ", "Contoso VPN Virtual Adapter"},
      {u"Adapter #2 \r\n", "Adapter"},
      {u"\t plain text \n", "plain text"},
      {u"Adapter #", "Adapter #"},
      {u"Adapter #2a", "Adapter #2a"},
      {u"Adapter#2", "Adapter#2"},
      {u"Adapter # 2", "Adapter # 2"},
      {u"Adapter #-1", "Adapter #-1"},
      {u"Adapter #\uFF11", "Adapter #\xEF\xBC\x91"},  // a full-width digit is no ASCII digit
      {u"A #1 B", "A #1 B"},
      {u"Net #1 #x", "Net #1 #x"},  // only the last " #" counts
      {u"Net #x #1", "Net #x"},
      {u"Net #1 #2", "Net #1"},
      {u"A  #5", "A "},  // cut at the " #", not trimmed again
      {u" #5", "#5"},
      {u"#5", "#5"},
      {u"", ""},
      {units({u'N', u'I', u'C', kHighSurrogate}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The friendly name is fixed and usable, so the description has no effect on the name and only
    // its own rule is tested. An unpaired surrogate leaves it empty.
    EXPECT_EQ(enumerate_one(adapter(3, "{G}", u"Name", c.raw), m.registry).description, c.stored);
  }
}

// The same rule called directly. Any run of digits counts, leading zeros included, so " #0099"
// goes; a sign without digits stays. The two-byte character before the suffix shows that the cut
// does not split UTF-8.
TEST(CleanDescription, WorksOnUtf8Text) {
  EXPECT_EQ(clean_description("  Realtek PCIe GbE Family Controller #3 "),
            "Realtek PCIe GbE Family Controller");
  EXPECT_EQ(clean_description("Caf\xC3\xA9 #0099"), "Caf\xC3\xA9");
  EXPECT_EQ(clean_description("Caf\xC3\xA9 #"), "Caf\xC3\xA9 #");
  EXPECT_EQ(clean_description("   "), "");
}

// One bad unit refuses the whole text. Empty input gives an empty string and not none, so callers
// can tell "nothing there" from "not convertible".
TEST(Utf16Strict, RefusesUnpairedSurrogates) {
  EXPECT_EQ(utf16_strict(u"Wi-Fi"), "Wi-Fi");
  EXPECT_EQ(utf16_strict(u"\U0001F310"), "\xF0\x9F\x8C\x90");
  EXPECT_EQ(utf16_strict(u""), "");
  EXPECT_EQ(utf16_strict(units({kHighSurrogate})), std::nullopt);
  EXPECT_EQ(utf16_strict(units({u'a', kLowSurrogate})), std::nullopt);
  EXPECT_EQ(utf16_strict(units({kLowSurrogate, kHighSurrogate})), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// enumerate_adapters: device kind from the registry

TEST(EnumerateAdapters, DeviceKindIsTheInstanceIdBeforeItsFirstBackslash) {
  // The registry value has to be of string type and fit the read buffer; anything else leaves the
  // kind empty without failing the adapter. What was read is cut at the first NUL, trimmed, then
  // cut at the first backslash.
  struct Case {
    std::optional<RegValue> value;  // none: the value is missing
    std::string kind;
  };
  // This is the longest id that fits: 4 + 507 = 511 units and the NUL make 512 units of two bytes,
  // 1024 in all. One more character gives 1026 bytes and an empty kind.
  const std::string long511 = "USB\\" + std::string(507, 'x');  // 511 units and a NUL: 1024 bytes
  // Far over 1024 bytes in UTF-8, yet its 404 units take only 808 bytes in UTF-16, so it must be
  // accepted: the limit counts UTF-16.
  std::string euro400 = "PCI\\";
  for (int i = 0; i < 400; ++i) euro400 += "\xE2\x82\xAC";  // 1204 UTF-8 bytes, 404 UTF-16 units
  // Each of these characters takes two UTF-16 units. Adding one x gives 511 units, which fits, and
  // adding two gives 512, which does not; counting characters instead of units would accept both.
  std::string astral = "BTH\\";
  for (int i = 0; i < 253; ++i) astral += "\xF0\x9F\x8C\x90";  // 4 + 506 = 510 units
  const Case cases[] = {
      {RegValue::sz(R"(PCI\VEN_8086&DEV_1A1E&SUBSYS_0A4D1028&REV_11\3&11583659&0&FE)"), "PCI"},
      {RegValue::sz(R"(ROOT\NET\0000)"), "ROOT"},
      {RegValue::sz(R"(USB\VID_0BDA&PID_8153\000001)"), "USB"},
      {RegValue::sz("SWD"), "SWD"},  // no backslash: the whole id
      {RegValue::sz("  BTH\\X  "), "BTH"},
      {RegValue::sz(" PCI \\X"), "PCI "},  // trimmed as a whole before the cut
      {RegValue::sz("\\ROOT"), ""},
      {RegValue::sz(""), ""},
      {RegValue::sz(std::string("AB\0CD\\E", 7)), "AB"},  // up to the first NUL
      {RegValue::sz(long511), "USB"},
      {RegValue::sz(long511 + "x"), ""},  // 512 units and the NUL do not fit
      {RegValue::sz(euro400), "PCI"},
      {RegValue::sz(astral + "x"), "BTH"},
      {RegValue::sz(astral + "xx"), ""},
      {RegValue{RegType::ExpandSz, std::string("PCI\\X")}, ""},
      {RegValue{RegType::MultiSz, std::vector<std::string>{"PCI\\X"}}, ""},
      {RegValue::dword(1), ""},
      {RegValue{RegType::Binary, std::vector<std::uint8_t>{'P', 0, 'C', 0}}, ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Long ids are shortened, so a failure message stays readable.
    SCOPED_TRACE(c.value ? platform::sim::reg_value_display(*c.value).substr(0, 40) : "missing");
    RegistryMachine m;
    const std::string guid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
    if (c.value) {
      m.set_pnp(guid, *c.value);
    } else {
      // The key exists, only the value is missing.
      ASSERT_TRUE(
          m.registry.set_value(adapter_connection_key(guid), "Name", RegValue::sz("Ethernet")));
    }
    RawAdapter raw_adapter = adapter(9, guid, u"Ethernet", u"Intel NIC #3");
    // The address gives the checks below something to find, showing that a failed registry read
    // costs only the device kind.
    raw_adapter.unicast = {{raw("192.168.1.23")}};
    NetworkAdapter a = enumerate_one(raw_adapter, m.registry);
    EXPECT_EQ(a.device_kind, c.kind);
    // A failed read leaves the adapter otherwise complete.
    EXPECT_EQ(a.name, "Ethernet");
    EXPECT_EQ(a.description, "Intel NIC");
    EXPECT_EQ(a.guid, guid);
    EXPECT_EQ(a.ipv4_addresses, (std::vector<rules::Ipv4Addr>{ip4("192.168.1.23")}));
  }
}

// Five adapters lead to three reads. The second one's name is not valid UTF-8, so its GUID is
// empty like the fourth's, and neither is looked up. "{BBBB}" finds the value stored under
// "{bbbb}", as registry keys ignore case, and "{CCCC}" is read but has no value.
TEST(EnumerateAdapters, DeviceKindReadsTheConnectionKeyOfEachGuidAndSkipsEmptyGuids) {
  RegistryMachine m;
  m.set_pnp("{AAAA}", RegValue::sz(R"(PCI\VEN_1)"));
  m.set_pnp("{bbbb}", RegValue::sz(R"(USB\VID_2)"));
  // Where an empty GUID's key would lead: never to be read.
  m.set_pnp("", RegValue::sz(R"(ROOT\WRONG)"));
  RecordingRegistry registry(m.registry);
  FakeIpHelper ip = answering({adapter(1, "{AAAA}"), adapter(2, "\xFF\xFE"), adapter(3, "{BBBB}"),
                               adapter(4, ""), adapter(5, "{CCCC}")});
  auto result = enumerate_adapters(ip, registry);
  ASSERT_TRUE(result) << show(result.error());
  ASSERT_EQ(result->size(), 5u);
  std::vector<std::string> kinds;
  for (const auto& a : *result) kinds.push_back(a.device_kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"PCI", "", "USB", "", ""}));
  EXPECT_EQ(registry.reads,
            (std::vector<std::string>{adapter_connection_key("{AAAA}") + "|PnPInstanceId",
                                      adapter_connection_key("{BBBB}") + "|PnPInstanceId",
                                      adapter_connection_key("{CCCC}") + "|PnPInstanceId"}));
  // The expectations above build their keys with this same function, so they would hold for a
  // wrong path too; this one pins the path itself.
  EXPECT_EQ(adapter_connection_key("{AAAA}"),
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network\\"
            "{4D36E972-E325-11CE-BFC1-08002BE10318}\\{AAAA}\\Connection");
}

// Bad units are replaced by U+FFFD here, unlike utf16_strict, which refuses the text: the kind is
// a short tag, and a damaged unit need not cost the rest.
TEST(DeviceKindOf, DecodesUpToTheFirstNulAndReplacesBadUnits) {
  EXPECT_EQ(device_kind_of(u"PCI\\A\\B"), "PCI");
  EXPECT_EQ(device_kind_of(u"SWD"), "SWD");
  // The explicit length 6 is needed because the text holds a NUL. The NUL ends the text before the
  // backslash is looked for, so "US" is left.
  EXPECT_EQ(device_kind_of(std::u16string_view(u"US\0B\\X", 6)), "US");
  EXPECT_EQ(device_kind_of(units({kHighSurrogate, u'X', u'\\', u'Y'})), "\xEF\xBF\xBDX");
  EXPECT_EQ(device_kind_of(u"\t ROOT\\NET\\0000 "), "ROOT");
  EXPECT_EQ(device_kind_of(u""), "");
}

// ---------------------------------------------------------------------------------------------
// enumerate_adapters: type, state and addresses

TEST(EnumerateAdapters, InterfaceTypeGivesTypeAndVirtual) {
  RegistryMachine m;
  struct Case {
    std::uint32_t if_type;
    AdapterType type;
    bool is_virtual;
  };
  const Case cases[] = {
      {6, AdapterType::Ethernet, false},    {71, AdapterType::Wireless, false},
      {53, AdapterType::Virtual, true},     {131, AdapterType::Virtual, true},
      {24, AdapterType::Loopback, false},   {1, AdapterType::Other, false},
      {0, AdapterType::Other, false},       {23, AdapterType::Other, false},
      {144, AdapterType::Other, false},     {243, AdapterType::Other, false},
      {0x10006, AdapterType::Other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_type);
    RawAdapter raw_adapter = adapter(1, "{G}");
    raw_adapter.if_type = c.if_type;
    NetworkAdapter a = enumerate_one(raw_adapter, m.registry);
    EXPECT_EQ(a.adapter_type, c.type);
    EXPECT_EQ(a.is_virtual, c.is_virtual);
    // Also asks the mapping function directly, so the enumeration cannot drift away from it.
    EXPECT_EQ(adapter_type_of(c.if_type), c.type);
  }
}

// Status 1 alone means enabled. The other rows keep both addresses: a down adapter is still
// reported whole, and the queries on the snapshot leave it out by testing is_enabled.
TEST(EnumerateAdapters, OnlyOperationalStatusUpIsEnabledAndDownAdaptersStayListed) {
  RegistryMachine m;
  struct Case {
    std::uint32_t oper_status;
    bool enabled;
  };
  const Case cases[] = {{1, true},  {2, false}, {0, false}, {3, false},
                        {5, false}, {6, false}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oper_status);
    RawAdapter raw_adapter = adapter(1, "{G}");
    raw_adapter.oper_status = c.oper_status;
    raw_adapter.unicast = {{raw("10.0.0.5")}, {raw("2001:db8::5")}};
    NetworkAdapter a = enumerate_one(raw_adapter, m.registry);
    EXPECT_EQ(a.is_enabled, c.enabled);
    EXPECT_EQ(a.ipv4_addresses.size(), 1u);
    EXPECT_EQ(a.ipv6_addresses.size(), 1u);
  }
}

TEST(EnumerateAdapters, AddressesByFamilyInOrderWithTheirIpv6Facts) {
  RegistryMachine m;
  RawAdapter raw_adapter = adapter(1, "{G}");
  raw_adapter.ipv6_if_index = 12;
  RawAddress other = raw("10.9.9.9");
  other.family = 17;
  // The two numbers after an address vary independently. Preferred comes out true only with a
  // first number of 4, temporary only with a second number of 5: {4, 5} sets both, {1, 5} only
  // temporary, {3, 1} neither. IPv4 entries leave them out, as their list holds bare addresses.
  raw_adapter.unicast = {
      {raw("2a02:8108:1240:3c00:5d1a:8c2f:11b4:7e29"), 4, 4},
      {raw("192.168.1.23")},
      {raw("2a02:8108:1240:3c00:a4f3:29c1:6d0e:b812"), 4, 5},
      {other},
      {raw("127.0.0.1")},
      {raw("fe80::1"), 1, 5},
      {raw("169.254.3.4")},
      {raw("0.0.0.0")},
      {raw("fd00::7"), 3, 1},
      {raw("::ffff:10.1.2.3"), 2, 0},
  };
  NetworkAdapter a = enumerate_one(raw_adapter, m.registry);
  EXPECT_EQ(a.ipv4_addresses, (std::vector<rules::Ipv4Addr>{ip4("192.168.1.23"), ip4("127.0.0.1"),
                                                            ip4("169.254.3.4"), ip4("0.0.0.0")}));
  // The scope id 12 is the adapter's ipv6_if_index, given to each IPv6 address and not just to
  // link-local ones.
  EXPECT_EQ(a.ipv6_addresses, (std::vector<Ipv6AddrInfo>{
                                  {ip6("2a02:8108:1240:3c00:5d1a:8c2f:11b4:7e29"), 12, true, false},
                                  {ip6("2a02:8108:1240:3c00:a4f3:29c1:6d0e:b812"), 12, true, true},
                                  {ip6("fe80::1"), 12, false, true},
                                  {ip6("fd00::7"), 12, false, false},
                                  {ip6("::ffff:10.1.2.3"), 12, false, false},
                              }));
}

TEST(EnumerateAdapters, AdapterWithoutAddressesHasEmptyLists) {
  RegistryMachine m;
  NetworkAdapter a = enumerate_one(adapter(1, "{G}"), m.registry);
  EXPECT_TRUE(a.ipv4_addresses.empty());
  EXPECT_TRUE(a.ipv6_addresses.empty());
}

// ---------------------------------------------------------------------------------------------
// read_routing_table

TEST(ReadRoutingTable, FailuresAreRoutingTableErrors) {
  // A nonzero code decides even when rows come with it, as in the second and third cases. Success
  // without a table is an error of its own and has no code to report.
  struct Case {
    platform::RoutesAnswer answer;
    std::optional<std::uint32_t> code;
    std::string text;
  };
  const Case cases[] = {
      {{5, std::nullopt}, 5, "GetIpForwardTable2(AF_UNSPEC) failed: WIN32_ERROR(5)"},
      {{87, std::vector<RawRoute>{}}, 87, "GetIpForwardTable2(AF_UNSPEC) failed: WIN32_ERROR(87)"},
      {{1232, std::vector<RawRoute>{{}}},
       1232,
       "GetIpForwardTable2(AF_UNSPEC) failed: WIN32_ERROR(1232)"},
      {{0, std::nullopt}, std::nullopt, "Routing table pointer is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeIpHelper ip;
    ip.routes = c.answer;
    auto result = read_routing_table(ip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::RoutingTable);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().display(), "Failed to read routing table: " + c.text);
    // One query with the unspecified family fetches both families, so a failure cannot leave a
    // table with only one of them.
    EXPECT_EQ(ip.route_families, (std::vector<std::uint16_t>{platform::kAfUnspec}));
  }
}

// A present but empty table is a valid answer, unlike the missing one above.
TEST(ReadRoutingTable, EmptyTableGivesEmptyMaps) {
  FakeIpHelper ip;
  auto result = read_routing_table(ip);
  ASSERT_TRUE(result) << show(result.error());
  EXPECT_TRUE(result->v4.empty());
  EXPECT_TRUE(result->v6.empty());
}

TEST(ReadRoutingTable, GroupsPrefixesByInterfaceOncePerPrefixInFirstRowOrder) {
  FakeIpHelper ip;
  ip.routes.rows = std::vector<RawRoute>{
      route(1, "0.0.0.0", 0),      route(1, "192.168.1.0", 24), route(2, "10.8.0.0", 24),
      route(1, "192.168.1.0", 24),  // the same prefix again, another next hop in reality
      route(1, "192.168.1.0", 25),  // another length is another prefix
      route(1, "192.168.1.7", 24),  // host bits are kept: another prefix
      route(2, "192.168.1.0", 24),  // the same prefix on another interface
      route(1, "::", 0),           route(1, "fe80::", 64),      route(2, "fe80::", 64),
      route(1, "fe80::", 64),      route(1, "0.0.0.0", 0),      route(3, "fd00:8::", 32),
  };
  auto result = read_routing_table(ip);
  ASSERT_TRUE(result) << show(result.error());
  EXPECT_EQ(result->v4, (std::map<std::uint64_t, std::vector<Ipv4Prefix>>{
                            {1,
                             {net4("0.0.0.0/0"), net4("192.168.1.0/24"), net4("192.168.1.0/25"),
                              net4("192.168.1.7/24")}},
                            {2, {net4("10.8.0.0/24"), net4("192.168.1.0/24")}},
                        }));
  EXPECT_EQ(result->v6, (std::map<std::uint64_t, std::vector<Ipv6Prefix>>{
                            {1, {net6("::/0"), net6("fe80::/64")}},
                            {2, {net6("fe80::/64")}},
                            {3, {net6("fd00:8::/32")}},
                        }));
  // An interface without IPv4 routes has no IPv4 entry.
  EXPECT_FALSE(result->v4.contains(3));
}

// The greatest length depends on the family: 32 passes and 33 is skipped for IPv4, 128 passes and
// 129 is skipped for IPv6. Interfaces 4 and 5 have nothing but skipped rows and must not appear in
// the maps, not even with an empty list.
TEST(ReadRoutingTable, SkipsOverlongPrefixesAndOtherFamilies) {
  FakeIpHelper ip;
  RawRoute unknown_family = route(1, "10.0.0.0", 8);
  // The bytes and length are still those of a good IPv4 route, so the family alone causes the
  // skip.
  unknown_family.prefix.family = 0;
  RawRoute v4_129 = route(1, "10.0.0.1", 129);
  ip.routes.rows = std::vector<RawRoute>{
      route(1, "10.0.0.1", 33),
      route(1, "10.0.0.1", 32),
      route(1, "10.0.0.2", 255),
      route(2, "2001:db8::1", 129),
      route(2, "2001:db8::1", 128),
      unknown_family,
      v4_129,
      route(4, "10.4.0.0", 33),
      route(5, "2001:db8::", 200),
  };
  auto result = read_routing_table(ip);
  ASSERT_TRUE(result) << show(result.error());
  EXPECT_EQ(result->v4,
            (std::map<std::uint64_t, std::vector<Ipv4Prefix>>{{1, {net4("10.0.0.1/32")}}}));
  EXPECT_EQ(result->v6,
            (std::map<std::uint64_t, std::vector<Ipv6Prefix>>{{2, {net6("2001:db8::1/128")}}}));
}

TEST(ReadRoutingTable, Ipv4DuplicatesMatchOnTheFirstFourBytesOnly) {
  // The bytes after an IPv4 address are no part of it.
  FakeIpHelper ip;
  RawRoute a = route(1, "10.1.0.0", 16);
  RawRoute b = a;
  b.prefix.bytes[4] = 0xAB;
  b.prefix.bytes[15] = 0x01;
  ip.routes.rows = std::vector<RawRoute>{a, b};
  auto result = read_routing_table(ip);
  ASSERT_TRUE(result) << show(result.error());
  EXPECT_EQ(result->v4,
            (std::map<std::uint64_t, std::vector<Ipv4Prefix>>{{1, {net4("10.1.0.0/16")}}}));
}

// ---------------------------------------------------------------------------------------------
// capture_network_snapshot on a fake

TEST(CaptureNetworkSnapshot, AnInterfaceWithoutRoutesGetsEmptyLists) {
  RegistryMachine m;
  FakeIpHelper ip = answering({adapter(1, "{A}"), adapter(2, "{B}", u"Idle")});
  ip.routes.rows = std::vector<RawRoute>{route(1, "10.0.0.0", 8), route(1, "fe80::", 64)};
  auto snapshot = capture_network_snapshot(ip, m.registry);
  ASSERT_TRUE(snapshot) << show(snapshot.error());
  ASSERT_EQ(snapshot->interfaces.size(), 2u);
  EXPECT_EQ(snapshot->interfaces[0].routes_v4, (std::vector<Ipv4Prefix>{net4("10.0.0.0/8")}));
  EXPECT_EQ(snapshot->interfaces[0].routes_v6, (std::vector<Ipv6Prefix>{net6("fe80::/64")}));
  EXPECT_EQ(snapshot->interfaces[1].adapter.name, "Idle");
  EXPECT_TRUE(snapshot->interfaces[1].routes_v4.empty());
  EXPECT_TRUE(snapshot->interfaces[1].routes_v6.empty());
}

// The adapters are read first, and a failure there ends the capture: no route query is recorded.
// The second half lets the adapters succeed and the routes fail, and goes through network_capture
// to see that the common error carries the full display text.
TEST(CaptureNetworkSnapshot, AdapterFailureStopsBeforeTheRoutingTable) {
  RegistryMachine m;
  FakeIpHelper ip;
  ip.adapter_script = {{31, 0, {}}};
  auto snapshot = capture_network_snapshot(ip, m.registry);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind, Kind::AdapterDetection);
  EXPECT_TRUE(ip.route_families.empty());

  FakeIpHelper ip2 = answering({adapter(1, "{A}")});
  ip2.routes = {5, std::nullopt};
  auto capture = network_capture(ip2, m.registry);
  auto captured = capture();
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(),
            "Failed to read routing table: GetIpForwardTable2(AF_UNSPEC) failed: WIN32_ERROR(5)");
}

// ---------------------------------------------------------------------------------------------
// End to end on the sample machine

constexpr std::uint64_t luid_of(std::uint64_t if_type, std::uint64_t index) {
  return (if_type << 48) | (index << 24);
}
constexpr std::uint64_t kEthernet = luid_of(6, 1);
constexpr std::uint64_t kWifi = luid_of(71, 2);
constexpr std::uint64_t kVpn = luid_of(53, 4);
constexpr std::uint64_t kLoopback = luid_of(24, 1);

// Parses the fixture anew on each call, so an edit in one test cannot leak into another.
json::Json sample_machine() {
  std::ifstream in(platform::sim::testing::sample_fixture());
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).value();
}

// The sample machine, with machine.json replaced by an edited copy of the fixture.
struct SampleMachine {
  // Comes before the registry for the same reason as in RegistryMachine: the registry's file lies
  // inside this root.
  TempRoot sim{platform::sim::testing::sample_fixture()};
  platform::sim::SimRegistry registry{sim.root().registry_file()};

  explicit SampleMachine(const std::function<void(json::Json&)>& edit = {}) {
    // Without an edit the copy of the fixture in the temporary root is used as it is.
    if (!edit) return;
    json::Json doc = sample_machine();
    edit(doc);
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before ip() can hand its path to a helper.
    std::ofstream(sim.root().machine_file(), std::ios::trunc) << doc.dump(2);
  }
  platform::sim::SimIpHelper ip() const {
    return platform::sim::SimIpHelper(sim.root().machine_file());
  }
};

// Returns a reference into the document, so assigning to a field changes the copy that is about to
// be written. It throws on an unknown name because there is no adapter to refer to.
json::Json& adapter_named(json::Json& doc, std::string_view friendly) {
  for (auto& a : doc["adapters"])
    if (a["friendly_name"] == friendly) return a;
  throw std::runtime_error("no such adapter");
}

TEST(SampleMachine, SnapshotHasTheFixtureInterfaces) {
  SampleMachine m;
  auto ip = m.ip();
  auto snapshot = capture_network_snapshot(ip, m.registry);
  ASSERT_TRUE(snapshot) << show(snapshot.error());
  // An ASSERT, because the entries are indexed below.
  ASSERT_EQ(snapshot->interfaces.size(), 4u);
  struct Expected {
    std::uint64_t luid;
    std::string name, description, device_kind;
    AdapterType type;
    bool is_virtual;
  };
  const Expected expected[] = {
      {kEthernet, "Ethernet", "Intel(R) Ethernet Connection (17) I219-V", "PCI",
       AdapterType::Ethernet, false},
      {kWifi, "Wi-Fi", "Intel(R) Wi-Fi 6E AX211 160MHz", "PCI", AdapterType::Wireless, false},
      {kVpn, "Work VPN", "Contoso VPN Virtual Adapter", "ROOT", AdapterType::Virtual, true},
      {kLoopback, "Loopback Pseudo-Interface 1", "Software Loopback Interface 1", "",
       AdapterType::Loopback, false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const NetworkAdapter& a = snapshot->interfaces[i].adapter;
    EXPECT_EQ(a.luid, expected[i].luid);
    EXPECT_EQ(a.name, expected[i].name);
    EXPECT_EQ(a.description, expected[i].description);
    EXPECT_EQ(a.device_kind, expected[i].device_kind);
    EXPECT_EQ(a.adapter_type, expected[i].type);
    EXPECT_EQ(a.is_virtual, expected[i].is_virtual);
    EXPECT_TRUE(a.is_enabled);
  }
  // The constants come from luid_of, so a literal value checks that formula against the fixture as
  // well.
  EXPECT_EQ(snapshot->interfaces[1].adapter.luid, 19984723380011008u);
  EXPECT_EQ(snapshot->interfaces[1].adapter.guid, "{A3D9F0B2-7C41-4B8E-8F6A-2E5D9C0B1A47}");

  const InterfaceInfo& eth = snapshot->interfaces[0];
  EXPECT_EQ(eth.adapter.ipv4_addresses, (std::vector<rules::Ipv4Addr>{ip4("192.168.1.23")}));
  EXPECT_EQ(eth.adapter.ipv6_addresses,
            (std::vector<Ipv6AddrInfo>{
                {ip6("2a02:8108:1240:3c00:5d1a:8c2f:11b4:7e29"), 12, true, false},
                {ip6("2a02:8108:1240:3c00:a4f3:29c1:6d0e:b812"), 12, true, true},
                {ip6("fe80::5d1a:8c2f:11b4:7e29"), 12, true, false},
            }));
  EXPECT_EQ(eth.routes_v4,
            (std::vector<Ipv4Prefix>{net4("0.0.0.0/0"), net4("192.168.1.0/24"),
                                     net4("192.168.1.23/32"), net4("192.168.1.255/32"),
                                     net4("224.0.0.0/4"), net4("255.255.255.255/32")}));
  EXPECT_EQ(eth.routes_v6, (std::vector<Ipv6Prefix>{net6("::/0"), net6("2a02:8108:1240:3c00::/64"),
                                                    net6("fe80::/64"), net6("ff00::/8")}));
  EXPECT_TRUE(eth.covers_default_v4);
  EXPECT_EQ(snapshot->interfaces[2].routes_v4,
            (std::vector<Ipv4Prefix>{net4("10.8.0.0/24"), net4("10.8.0.17/32"),
                                     net4("10.20.0.0/16"), net4("172.16.40.0/22")}));
  // By choose_gateway's rule Ethernet scores 0 in both families, as its only route over much of
  // the space is the /0. It comes first in the list, so only a higher score could displace it;
  // metrics take no part.
  EXPECT_EQ(snapshot->gateway_v4_luid, kEthernet);
  EXPECT_EQ(snapshot->gateway_v6_luid, kEthernet);

  // The capture the rules upgrade takes gives the same snapshot.
  auto captured = network_capture(ip, m.registry)();
  ASSERT_TRUE(captured) << captured.error().chain();
  // Compares each field of each interface through the defaulted operators, including the gateways.
  EXPECT_EQ(*captured, *snapshot);
}

TEST(SampleMachine, BestRoutesFollowPrefixLengthMetricAndAdapterState) {
  struct Case {
    std::string what;
    std::function<void(json::Json&)> edit;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> routes;  // none: unreachable
  };
  const Case cases[] = {
      {"as shipped",
       {},
       {{"10.20.4.12", kVpn},
        {"172.16.43.9", kVpn},
        {"172.16.44.1", kEthernet},
        {"8.8.8.8", kEthernet},  // both defaults match; Ethernet's metric is lower
        {"192.168.178.20", kWifi},
        {"127.0.0.1", kLoopback},
        {"2001:db8::1", kEthernet},
        {"fd00:8::1:5", kVpn}}},
      {"VPN down",
       [](json::Json& d) { adapter_named(d, "Work VPN")["oper_status"] = 2; },
       {{"10.20.4.12", kEthernet}, {"10.8.0.17", kEthernet}, {"fd00:8::1:5", kEthernet}}},
      {"Ethernet down",
       [](json::Json& d) { adapter_named(d, "Ethernet")["oper_status"] = 7; },
       {{"8.8.8.8", kWifi}, {"192.168.1.10", kWifi}, {"2001:db8::1", std::nullopt}}},
      {"Ethernet metric raised",
       [](json::Json& d) { adapter_named(d, "Ethernet")["ipv4_metric"] = 50; },
       {{"8.8.8.8", kWifi}, {"192.168.1.10", kEthernet}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleMachine m(c.edit);
    auto ip = m.ip();
    for (const auto& [destination, luid] : c.routes) {
      SCOPED_TRACE(destination);
      auto best = ip.get_best_route(raw(destination));
      // An expected none stands for "unreachable", as for IPv6 once Ethernet is down; the LUID is
      // compared only when the lookup succeeds.
      if (luid) {
        EXPECT_EQ(best.code, 0u);
        EXPECT_EQ(best.luid, *luid);
      } else {
        EXPECT_EQ(best.code, platform::kErrorNetworkUnreachable);
      }
    }
  }
}

// Going down changes is_enabled and nothing else: the four IPv4 routes and both address lists
// remain. Queries on the snapshot therefore have to test the flag and cannot conclude from present
// routes that traffic can pass.
TEST(SampleMachine, DownAdapterIsListedWithItsAddressesAndRoutes) {
  SampleMachine m([](json::Json& d) { adapter_named(d, "Work VPN")["oper_status"] = 2; });
  auto ip = m.ip();
  auto snapshot = capture_network_snapshot(ip, m.registry);
  ASSERT_TRUE(snapshot) << show(snapshot.error());
  ASSERT_EQ(snapshot->interfaces.size(), 4u);
  const InterfaceInfo& vpn = snapshot->interfaces[2];
  EXPECT_FALSE(vpn.adapter.is_enabled);
  EXPECT_EQ(vpn.adapter.ipv4_addresses, (std::vector<rules::Ipv4Addr>{ip4("10.8.0.17")}));
  EXPECT_EQ(vpn.adapter.ipv6_addresses.size(), 1u);
  EXPECT_EQ(vpn.routes_v4.size(), 4u);
}

// Forwards to another IP Helper and records the adapter-list buffer sizes.
class RecordingIpHelper final : public platform::IpHelper {
 public:
  explicit RecordingIpHelper(platform::IpHelper& inner) : inner_(inner) {}
  std::vector<std::size_t> offered;
  platform::AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                                  std::size_t size) override {
    offered.push_back(size);
    return inner_.get_adapters_addresses(family, flags, size);
  }
  platform::RoutesAnswer get_ip_forward_table(std::uint16_t family) override {
    return inner_.get_ip_forward_table(family);
  }
  platform::BestRouteAnswer get_best_route(const RawAddress& d) override {
    return inner_.get_best_route(d);
  }
  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& size,
                                       bool sorted, std::uint16_t family,
                                       std::uint32_t table_class) override {
    return inner_.get_extended_tcp_table(buffer, size, sorted, family, table_class);
  }

 private:
  platform::IpHelper& inner_;
};

// Each row writes one fault into the machine file and expects the same error as the scripted tests
// above, so the simulator's faults and the real error paths stay in step. Value 232 counts as no
// data, which is why that row has neither a code nor a detection error.
TEST(SampleMachine, FaultHooksReachTheErrors) {
  struct Case {
    std::string what;
    json::Json faults;
    Kind kind;
    std::optional<std::uint32_t> code;
    std::string display;
  };
  const Case cases[] = {
      {"adapters_error",
       {{"adapters_error", 31}},
       Kind::AdapterDetection,
       31,
       "Failed to detect network adapters: GetAdaptersAddresses failed with code 31"},
      {"adapters_error no data",
       {{"adapters_error", 232}},
       Kind::NoAdapters,
       std::nullopt,
       "No network adapters were found on this system."},
      {"adapter_list_grows",
       {{"adapter_list_grows", true}},
       Kind::AdapterDetection,
       111,
       "Failed to detect network adapters: GetAdaptersAddresses failed with code 111"},
      {"routes_error",
       {{"routes_error", 5}},
       Kind::RoutingTable,
       5,
       "Failed to read routing table: GetIpForwardTable2(AF_UNSPEC) failed: WIN32_ERROR(5)"},
      {"routes_missing",
       {{"routes_missing", true}},
       Kind::RoutingTable,
       std::nullopt,
       "Failed to read routing table: Routing table pointer is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleMachine m([&](json::Json& d) { d["ip_helper_faults"] = c.faults; });
    auto sim_ip = m.ip();
    RecordingIpHelper ip(sim_ip);
    auto snapshot = capture_network_snapshot(ip, m.registry);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind, c.kind);
    EXPECT_EQ(snapshot.error().code, c.code);
    EXPECT_EQ(snapshot.error().display(), c.display);
    // This fault keeps answering that the buffer is too small, so the three-call limit is reached.
    // The exact sizes are the simulator's affair; the test asks only that they grow and stay
    // multiples of eight, which 15000 is as well.
    if (c.what == "adapter_list_grows") {
      ASSERT_EQ(ip.offered.size(), 3u);
      EXPECT_EQ(ip.offered[0], 15000u);
      EXPECT_GT(ip.offered[1], ip.offered[0]);
      EXPECT_GT(ip.offered[2], ip.offered[1]);
      for (std::size_t size : ip.offered) EXPECT_EQ(size % 8, 0u);
    }
  }
}

// The snapshot is built without asking for a best route, so a fault there fails each probe with
// its code and leaves the capture whole.
TEST(SampleMachine, BestRouteErrorFailsEveryProbeButNotTheSnapshot) {
  SampleMachine m([](json::Json& d) { d["ip_helper_faults"] = {{"best_route_error", 1168}}; });
  auto ip = m.ip();
  for (std::string_view destination : {"10.20.4.12", "8.8.8.8", "2001:db8::1"}) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(ip.get_best_route(raw(destination)).code, 1168u);
  }
  auto snapshot = capture_network_snapshot(ip, m.registry);
  ASSERT_TRUE(snapshot) << show(snapshot.error());
  EXPECT_EQ(snapshot->interfaces.size(), 4u);
}

// The adapter list is read before the routes, so a machine with neither reports the missing
// adapters and not an empty routing table.
TEST(SampleMachine, MachineWithoutAdaptersHasNoAdapters) {
  SampleMachine m([](json::Json& d) {
    d["adapters"] = json::Json::array();
    d["routes"] = json::Json::array();
  });
  auto ip = m.ip();
  auto snapshot = capture_network_snapshot(ip, m.registry);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind, Kind::NoAdapters);
  EXPECT_EQ(snapshot.error().display(), "No network adapters were found on this system.");
}

}  // namespace
}  // namespace pivane::network
