/*
 * Drives the simulated WMI provider through connect, query and row reads, and checks the rows and
 * error texts that come back. The fixture writes three UDP endpoints into a temporary machine
 * file, and its row helper runs the whole sequence afresh on each call. Tests therefore edit the
 * file first and call the helper afterwards to see the effect. Faults are injected the same way,
 * through a key in that file.
 */
#include "platform/sim/sim_wmi.hpp"

#include <gtest/gtest.h>

#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

const std::vector<std::string> kFields{"LocalAddress", "LocalPort", "OwningProcess"};

class SimWmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::edit_machine(sim.root(), [](json::Json& m) {
      // Two records are deliberately incomplete: the second has no owning process and the third no
      // address. Port 0 in the second is a real value, which must not be mistaken for a missing
      // one.
      m["udp_endpoints"] = json::Json::parse(R"([
        {"local_address": "fe80::1%12", "local_port": 5353, "owning_process": 1200},
        {"local_address": "0.0.0.0", "local_port": 0},
        {"local_port": 137, "owning_process": 4}
      ])");
    });
  }

  // Every row of one query, or the first error met.
  Result<std::vector<WmiRow>> rows(std::string_view name_space = "ROOT\\StandardCimv2",
                                   std::string_view class_name = "MSFT_NetUDPEndpoint",
                                   const std::vector<std::string>& fields = kFields) {
    // A failure at any step is passed on with nothing added, so tests can compare the error chain
    // exactly.
    auto connection = wmi.connect(name_space);
    if (!connection) return fail(std::move(connection.error()));
    auto query = (*connection)->query(class_name, fields);
    if (!query) return fail(std::move(query.error()));
    std::vector<WmiRow> out;
    for (;;) {
      auto row = (*query)->next();
      if (!row) return fail(std::move(row.error()));
      // Two layers are checked: a failed result is an error, while a successful but empty one
      // marks the end of the rows.
      if (!*row) return out;
      out.push_back(std::move(**row));
    }
  }

  // Must stay declared before wmi, whose initializer takes the machine file path from it.
  testing::TempRoot sim;
  SimWmi wmi{sim.root().machine_file()};
};

TEST_F(SimWmiTest, EndpointsAreTheMachinesRowsWithNullsLeftOut) {
  auto all = rows();
  ASSERT_TRUE(all) << all.error().chain();
  ASSERT_EQ(all->size(), 3u);
  using Props = std::map<std::string, WmiValue>;
  EXPECT_EQ((*all)[0].properties, (Props{{"LocalAddress", std::string("fe80::1%12")},
                                         {"LocalPort", std::uint64_t{5353}},
                                         {"OwningProcess", std::uint64_t{1200}}}));
  EXPECT_EQ((*all)[1].properties,
            (Props{{"LocalAddress", std::string("0.0.0.0")}, {"LocalPort", std::uint64_t{0}}}));
  EXPECT_EQ((*all)[2].properties,
            (Props{{"LocalPort", std::uint64_t{137}}, {"OwningProcess", std::uint64_t{4}}}));

  // Only what was asked, by the class's own spelling.
  auto ports = rows("ROOT\\StandardCimv2", "MSFT_NetUDPEndpoint", {"localport"});
  ASSERT_TRUE(ports);
  // The request said "localport", yet the key comes back as "LocalPort", and the two properties
  // not asked for are absent.
  EXPECT_EQ((*ports)[0].properties, (Props{{"LocalPort", std::uint64_t{5353}}}));
}

TEST_F(SimWmiTest, AQueryReadsTheMachineAsItIsNow) {
  testing::edit_machine(sim.root(),
                        [](json::Json& m) { m["udp_endpoints"] = json::Json::array(); });
  // The edit happens after the fixture built wmi, so three rows here would mean the provider had
  // kept the earlier contents.
  auto none = rows();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SimWmiTest, NamesCompareWithoutCaseAndUnknownOnesFail) {
  struct Case {
    const char* name_space;
    const char* class_name;
    std::vector<std::string> fields;
    const char* error;  // none: the rows come back
  };
  // Each failing case changes just one name from a working query, so the expected error can be
  // tied to that name.
  const Case cases[] = {
      {"root\\standardcimv2", "msft_netudpendpoint", kFields, nullptr},
      {"ROOT/StandardCimv2", "MSFT_NetUDPEndpoint", {"*"}, nullptr},
      {"ROOT\\CIMV2", "MSFT_NetUDPEndpoint", kFields, "Invalid namespace (0x8004100e)"},
      {"ROOT\\StandardCimv2", "MSFT_NetTCPConnection", kFields, "Invalid class (0x80041010)"},
      {"ROOT\\StandardCimv2", "MSFT_NetUDPEndpoint", {"RemotePort"}, "Invalid query (0x80041017)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_space + std::string(" ") + c.class_name);
    auto r = rows(c.name_space, c.class_name, c.fields);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->size(), 3u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.error);
    }
  }
}

TEST_F(SimWmiTest, FaultsFailTheirStep) {
  struct Case {
    json::Json faults;
    const char* error;
  };
  // Row positions count from zero: 1 fails the second read, and 3 fails the fourth, after all
  // three rows were delivered.
  const Case cases[] = {
      {{{"connect_error", 0x80041003u}}, "WMI call failed (0x80041003)"},
      {{{"query_error", 0x80041001u}}, "Generic failure (0x80041001)"},
      {{{"row_error_at", 1}}, "Generic failure (0x80041001)"},
      {{{"row_error_at", 3}}, "Generic failure (0x80041001)"},  // the read that would end the rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    // Assigning the whole object drops the previous case's fault, so just one is active at a time.
    testing::edit_machine(sim.root(), [&](json::Json& m) { m["wmi_faults"] = c.faults; });
    auto r = rows();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
  }
  // Three rows take four reads, positions 0 to 3, so a fault at 4 is never reached and the query
  // succeeds.
  testing::edit_machine(sim.root(), [](json::Json& m) { m["wmi_faults"] = {{"row_error_at", 4}}; });
  EXPECT_TRUE(rows());
}

// Avoids the fixture because its SetUp would add endpoints. Having none is not an error: connect
// and query succeed, and the first read reports the end.
TEST(SimWmiWithoutMachine, AnEmptyMachineHasNoEndpoints) {
  testing::TempRoot sim;
  SimWmi wmi{sim.root().machine_file()};
  auto connection = wmi.connect("ROOT\\StandardCimv2");
  ASSERT_TRUE(connection);
  auto query = (*connection)->query("MSFT_NetUDPEndpoint", kFields);
  ASSERT_TRUE(query);
  auto row = (*query)->next();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

}  // namespace
}  // namespace pivane::platform::sim
