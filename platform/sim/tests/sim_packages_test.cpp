/*
 * Checks that the simulated package manager and OS version answer from a machine description kept
 * as JSON, including the failures that the description asks for. Each package test starts with two
 * packages, one healthy and one faulty, written into a temporary root before the test body runs.
 * The queries go through one manager object, and a test that edits the file between queries
 * expects the next query to show the edit. A failure arrives as an error value holding the code
 * given in the file.
 */
#include "platform/sim/sim_packages.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_os_version.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

class SimPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::edit_machine(sim.root(), [](json::Json& m) {
      // JSON has no hex literals, so the fault codes are decimal: 2147942405 is 0x80070005,
      // 2147500037 is 0x80004005 and 2147549183 is 0x8000FFFF. The string is raw to C++, so the
      // doubled backslashes are undone once, by the JSON parser.
      m["packaged_apps"] = json::Json::parse(R"([
        {"family_name": "Contoso.Notes_abc123", "display_name": "Notes", "publisher_display_name": "Contoso",
         "installed_path": "C:\\Program Files\\WindowsApps\\Contoso.Notes_1.0.0.0_x64__abc123",
         "signature_kind": 4, "app_list_entries": ["Contoso.Notes_abc123!App", "Contoso.Notes_abc123!Second"]},
        {"family_name": "Contoso.Broken_abc123", "installed_path": "C:\\Program Files\\WindowsApps\\Broken",
         "display_name": "unreadable",
         "faults": {"is_framework": 2147942405, "id": 2147500037, "app_user_model_id": 2147549183}}
      ])");
    });
  }

  testing::TempRoot sim;
  // Must stay declared after sim: its initialiser calls sim.root(), and members are constructed in
  // declaration order.
  SimPackageManager packages{sim.root().machine_file()};
};

TEST_F(SimPackagesTest, PackagesAreTheMachinesInTheirOrderWithTheirFacts) {
  auto all = packages.packages_for_user();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  auto& notes = *(*all)[0];
  EXPECT_EQ(notes.id_family_name(), u"Contoso.Notes_abc123");
  // The fixture gives no separate name; the expected one is the family name without the underscore
  // and what follows it.
  EXPECT_EQ(notes.id_name(), u"Contoso.Notes");
  EXPECT_EQ(notes.display_name(), u"Notes");
  EXPECT_EQ(notes.publisher_display_name(), u"Contoso");
  EXPECT_EQ(notes.installed_path(),
            u"C:\\Program Files\\WindowsApps\\Contoso.Notes_1.0.0.0_x64__abc123");
  EXPECT_EQ(notes.signature_kind(), kPackageSignatureSystem);
  // The fixture leaves both flags out, and a missing flag reads as false, not as an error.
  EXPECT_EQ(notes.is_framework(), false);
  EXPECT_EQ(notes.is_resource_package(), false);
  auto entries = notes.app_list_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1]->app_user_model_id(), u"Contoso.Notes_abc123!Second");
}

TEST_F(SimPackagesTest, EachFaultFailsItsOwnRead) {
  auto all = packages.packages_for_user();
  ASSERT_TRUE(all);
  auto& broken = *(*all)[1];
  EXPECT_EQ(broken.is_framework(), std::unexpected(0x80070005u));
  EXPECT_EQ(broken.is_resource_package(), false);
  EXPECT_EQ(broken.id_family_name(), std::unexpected(0x80004005u));
  // The single id fault covers the family name and the name alike.
  EXPECT_EQ(broken.id_name(), std::unexpected(0x80004005u));
  // The faults do not list display_name; its value "unreadable" is what makes this read fail.
  EXPECT_EQ(broken.display_name(), std::unexpected(kHresultFail));
  auto entries = broken.app_list_entries();
  ASSERT_TRUE(entries);
  // Broken names no entries, which gives an empty list and no error. Its app_user_model_id fault
  // has nothing to act on, so the next step puts that fault on Notes, which has entries.
  EXPECT_TRUE(entries->empty());

  testing::edit_machine(sim.root(), [](json::Json& m) {
    m["packaged_apps"][0]["faults"] = {{"app_user_model_id", 0x8000FFFFu}};
  });
  auto again = packages.packages_for_user();
  ASSERT_TRUE(again);
  auto notes_entries = (*again)[0]->app_list_entries();
  ASSERT_TRUE(notes_entries);
  EXPECT_EQ((*notes_entries)[0]->app_user_model_id(), std::unexpected(0x8000FFFFu));
}

TEST_F(SimPackagesTest, FamilyQueryIgnoresAsciiCase) {
  auto found = packages.packages_for_user_in_family(u"contoso.NOTES_ABC123");
  ASSERT_TRUE(found);
  // Broken shares the _abc123 ending but is not returned: the whole family name has to match.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->display_name(), u"Notes");
  auto none = packages.packages_for_user_in_family(u"Other_abc123");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = packages.packages_for_user_in_family(u"");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SimPackagesTest, ManagerFaultsFailEveryQuery) {
  struct Case {
    const char* fault;
    std::uint32_t code;
  };
  for (const Case& c : {Case{"create_error", 0x80040154}, Case{"find_error", 0x80070005}}) {
    SCOPED_TRACE(c.fault);
    testing::edit_machine(sim.root(), [&](json::Json& m) {
      // Replaces the whole object, so the second round runs with find_error alone, without the
      // create_error of the first.
      m["package_manager_faults"] = {{c.fault, c.code}};
    });
    EXPECT_EQ(packages.packages_for_user().error(), c.code);
    // Notes is present in the fixture, so this failure can only come from the manager fault.
    EXPECT_EQ(packages.packages_for_user_in_family(u"Contoso.Notes_abc123").error(), c.code);
  }
}

TEST_F(SimPackagesTest, AnUnknownFactIsAContentError) {
  auto machine = parse_machine(
      R"({"packaged_apps": [{"family_name": "A_b", "installed_path": "C:\\A", "faults": {"colour": 5}}]})",
      "machine.json");
  // One unknown fault name refuses the whole machine, and the message locates it by its index in
  // the array.
  ASSERT_FALSE(machine);
  EXPECT_NE(machine.error().chain().find("packaged_apps[0].faults: unknown fact `colour`"),
            std::string::npos)
      << machine.error().chain();
}

TEST(SimOsVersionTest, AnswersTheMachinesBuildOrItsFailure) {
  testing::TempRoot sim;
  SimOsVersion os{sim.root().machine_file()};
  testing::edit_machine(sim.root(), [](json::Json& m) {
    m["windows_version"] = {{"major", 10}, {"minor", 0}, {"build", 26100}};
  });
  auto v = os.rtl_get_version();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->build, 26100u);
  // The fixture sets no platform id, so the 2 is supplied by the simulation.
  EXPECT_EQ(v->platform_id, 2u);
  // Adds the error beside the version numbers, which stay in place: the failure must win over a
  // build that could still be answered.
  testing::edit_machine(sim.root(),
                        [](json::Json& m) { m["windows_version"]["error"] = 0xC0000001u; });
  EXPECT_EQ(os.rtl_get_version(), std::unexpected(kStatusUnsuccessful));
}

}  // namespace
}  // namespace pivane::platform::sim
