/*
 * Checks how installed Windows services are turned into entries that rules can target: the program
 * behind an image path, the identity that tells a service apart, and its service SID. The
 * enumeration tests run against a simulated service manager fed from the sample machine file, with
 * one unreadable service added. Image paths are expanded through a fixed environment, so the
 * results do not depend on the machine running the tests. A missing service, an unreadable one and
 * a manager that cannot be read are kept as three different outcomes.
 */
#include "common/windows_services.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/rules/tests/store_fixture.hpp"
#include "common/winpath.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::windows_services {
namespace {

using rules::testing::MapEnvironment;

// Only these two variables exist, which leaves %Unknown% unresolved in the cases below.
MapEnvironment windows_env() {
  MapEnvironment env;
  env.values["SystemRoot"] = R"(C:\Windows)";
  env.values["ProgramFiles"] = R"(C:\Program Files)";
  return env;
}

TEST(ProgramPath, FromRawImagePaths) {
  const auto env = windows_env();
  struct Case {
    const char* image;
    std::optional<const char*> program;
  };
  // An unquoted path runs to the .exe that ends a file name, so blanks inside an expanded Program
  // Files do not cut it. In C:\Tools.exe.d\svc.exe the first .exe is followed by .d and is passed
  // over. Without an .exe, the arguments are split off at the blank, as for daemon. Quotes mark
  // the path themselves, and an unclosed one takes the rest of the text. Blank or empty quoted
  // text names no program.
  const Case cases[] = {
      {R"(C:\Windows\system32\svchost.exe -k netsvcs -p)", R"(C:\Windows\system32\svchost.exe)"},
      {R"(C:\Windows\System32\SPOOLSV.EXE)", R"(C:\Windows\System32\SPOOLSV.EXE)"},
      {R"("C:\Program Files\Contoso\Sync\sync svc.exe" /service)",
       R"(C:\Program Files\Contoso\Sync\sync svc.exe)"},
      {R"("C:\Program Files\Unclosed\svc.exe)", R"(C:\Program Files\Unclosed\svc.exe)"},
      {R"(%SystemRoot%\System32\spoolsv.exe)", R"(C:\Windows\System32\spoolsv.exe)"},
      {R"(%ProgramFiles%\A\a.exe --x)", R"(C:\Program Files\A\a.exe)"},
      {R"(%Unknown%\a.exe)", R"(%Unknown%\a.exe)"},
      // A folder whose name holds ".exe" does not cut the path short.
      {R"(C:\Tools.exe.d\svc.exe -run)", R"(C:\Tools.exe.d\svc.exe)"},
      {R"(C:\Drivers\thing.sys)", R"(C:\Drivers\thing.sys)"},
      {R"(C:\bin\daemon --flag)", R"(C:\bin\daemon)"},
      {"   ", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto p = program_path_of_image_path(c.image, env);
    if (c.program)
      EXPECT_EQ(p, std::string(*c.program));
    else
      EXPECT_EQ(p, std::nullopt);
  }
  // The key form used for comparing programs: trimmed, lower case and with forward slashes.
  EXPECT_EQ(normalise_path_key(R"(  C:\Windows\System32\SVCHOST.exe )"),
            "c:/windows/system32/svchost.exe");
}

// The sample fixture: own-SID services, svchost-shared ones without a SID, two own-process
// services on one program, and a service whose configuration cannot be read.
class ServiceEnumeration : public ::testing::Test {
 protected:
  // Copies the sample machine and adds Locked, which has a type and a program path that its
  // unreadable configuration must keep out of the result. The temporary stream closes at the end
  // of its statement, so the file is complete before a test reads it.
  void SetUp() override {
    std::ifstream in(platform::sim::testing::sample_fixture());
    auto machine = json::Json::parse(in);
    machine["services"].push_back({{"name", "Locked"},
                                   {"display_name", ""},
                                   {"type", 16},
                                   {"state", 1},
                                   {"binary_path_name", R"(C:\Locked\locked.exe)"},
                                   {"config_readable", false}});
    std::ofstream(sim.root().machine_file()) << machine.dump();
  }
  platform::sim::testing::TempRoot sim;
  // Built before SetUp writes the machine file, so the tests rely on the file being read when
  // services are queried, not at construction.
  platform::sim::SimServiceControl scm{sim.root()};
  MapEnvironment env = windows_env();
};

TEST_F(ServiceEnumeration, IdentitiesProgramsAndSharing) {
  auto services = enumerate_services(scm, env);
  ASSERT_TRUE(services) << services.error().chain();
  // Returns a reference into the enumerated list, so services must outlive it. An unknown name
  // throws, which fails the test with that name instead of returning a reference to nothing.
  auto find = [&](std::string_view name) -> const ServiceEntry& {
    for (const auto& s : *services)
      if (s.name == name) return s;
    throw std::runtime_error("missing " + std::string(name));
  };
  EXPECT_EQ(find("BFE").identity, ServiceIdentity{OwnSid{}});
  EXPECT_EQ(find("BFE").program_path, R"(C:\Windows\system32\svchost.exe)");
  EXPECT_TRUE(find("BFE").running);
  EXPECT_EQ(find("wuauserv").identity,
            ServiceIdentity{Indistinguishable{}});  // shared host, no SID
  EXPECT_EQ(find("wuauserv").program_path, R"(C:\Windows\system32\svchost.exe)");
  EXPECT_EQ(find("ContosoSync").identity,
            ServiceIdentity{OwnProcess{R"(C:\Program Files\Contoso\Sync\syncsvc.exe)"}});
  // Two services on one program name one another and leave themselves out, so a rule for that
  // program can tell the user what else it reaches.
  EXPECT_EQ(find("ContosoSync").shares_program_with,
            std::vector<std::string>{"ContosoSyncUpdater"});
  EXPECT_EQ(find("ContosoSyncUpdater").shares_program_with,
            std::vector<std::string>{"ContosoSync"});
  EXPECT_EQ(find("Spooler").program_path, R"(C:\Windows\System32\spoolsv.exe)");  // expanded
  EXPECT_TRUE(find("Spooler").shares_program_with.empty());                       // has its own SID
  EXPECT_EQ(find("Fax").running, false);
  // Without a readable configuration there is neither a SID setting nor a trusted program path, so
  // the service stays in the list but cannot be told apart.
  EXPECT_EQ(find("Locked").identity, ServiceIdentity{Indistinguishable{}});
  EXPECT_EQ(find("Locked").program_path, std::nullopt);
  EXPECT_EQ(find("Locked").display_name, "Locked");  // empty display name: the key name
  // Sorted by display name, ignoring case.
  for (std::size_t i = 1; i < services->size(); ++i)
    EXPECT_LE(winpath::to_lower((*services)[i - 1].display_name),
              winpath::to_lower((*services)[i].display_name));
}

TEST_F(ServiceEnumeration, OpenForQuery) {
  // The name is given in lower case, as service names are matched without case.
  auto found = open_service_for_query(scm, "dnscache", env);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_TRUE(std::holds_alternative<ServiceConfig>(*found));
  EXPECT_EQ(std::get<ServiceConfig>(*found).identity, ServiceIdentity{OwnSid{}});
  // A service that does not exist is a normal answer held in the value; the error side is left for
  // queries that fail.
  auto missing = open_service_for_query(scm, "NoSuchService", env);
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_TRUE(std::holds_alternative<NotFound>(*missing));
  auto locked = open_service_for_query(scm, "Locked", env);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(std::holds_alternative<ServiceConfig>(*locked));  // exists, only unreadable
}

TEST_F(ServiceEnumeration, ServiceSidsAreTheOnesWindowsDerives) {
  // Published SIDs of well-known service accounts.
  EXPECT_EQ(format_service_sid(platform::sim::service_sid_bytes("TrustedInstaller")).value(),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(format_service_sid(platform::sim::service_sid_bytes("MSSQLSERVER")).value(),
            "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003");
  // Names compare without case.
  EXPECT_EQ(platform::sim::service_sid_bytes("trustedinstaller"),
            platform::sim::service_sid_bytes("TrustedInstaller"));

  platform::sim::SimAccounts accounts(sim.root());
  // The looked-up SID must equal the derived one, so both routes to a service's SID lead to the
  // same account.
  auto bfe = lookup_service_sid(accounts, "BFE");
  ASSERT_TRUE(bfe) << bfe.error().chain();
  EXPECT_EQ(*bfe, platform::sim::service_sid_bytes("BFE"));
  auto unknown = lookup_service_sid(accounts, "NoSuchService");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Windows does not know a service named 'NoSuchService'");
  // These bytes announce two sub-authorities and end after the third byte.
  EXPECT_FALSE(format_service_sid({1, 2, 0}));
}

TEST(ServiceEnumerationFailures, AManagerThatCannotBeReadIsAnErrorWithItsCause) {
  platform::sim::testing::TempRoot sim;
  // Text that does not parse as JSON stands for a manager that cannot be opened. The message stays
  // general, and the chain carries the cause down to the file name.
  std::ofstream(sim.root().path() / "scm.json") << "{ broken";
  platform::sim::SimServiceControl scm(sim.root());
  auto services = enumerate_services(scm, windows_env());
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message(), "Could not open the service control manager");
  EXPECT_NE(services.error().chain().find("scm.json"), std::string::npos);
}

}  // namespace
}  // namespace pivane::windows_services
