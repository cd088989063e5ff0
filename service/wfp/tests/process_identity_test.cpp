#include "service/wfp/process_identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::service::wfp {
namespace {

using platform::sim::testing::TempRoot;

class IdentifyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const json::Json machine = {
        {"services",
         json::Json::array({{{"name", "Dnscache"},
                             {"binary_path_name", "C:\\Windows\\system32\\svchost.exe -k x"},
                             {"service_sid_type", 1}},
                            {{"name", "LegacySvc"},
                             {"binary_path_name", "C:\\Windows\\system32\\svchost.exe -k x"},
                             {"service_sid_type", 0}}})},
        {"processes",
         json::Json::array({{{"pid", 1420},
                             {"image_path", "C:\\Program Files\\ÄRGER ΟΔΟΣ\\İNDEX.exe"},
                             {"token_groups", {"S-1-1-0", "S-1-5-32-545"}},
                             {"hosted_services", {"LegacySvc", "Dnscache"}},
                             {"package_family", "Contoso.Notes_8wekyb3d8bbwe"}},
                            {{"pid", 6120},
                             {"image_path", "C:\\Windows\\Explorer.EXE"},
                             {"token_groups", {"S-1-5-11"}}},
                            {{"pid", 4},
                             {"image_path", "C:\\Windows\\System32\\ntoskrnl.exe"},
                             {"openable", false}}})}};
    std::ofstream(sim_.root().machine_file()) << machine.dump(2);
  }

  TempRoot sim_;
  platform::sim::SimProcesses processes_{sim_.root()};
};

TEST_F(IdentifyProcessTest, ALiveProcessHasItsPathSidsAndPackage) {
  auto identity = identify_process(processes_, 1420);
  ASSERT_TRUE(identity);
  // İ lower-cases to i and a combining dot; the final sigma to ς.
  EXPECT_EQ(identity->image_path, "c:\\program files\\ärger οδο\u03c2\\i\xcc\x87ndex.exe");
  const Bytes everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const Bytes users = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 0x02, 0, 0};
  EXPECT_EQ(identity->service_sids,
            (std::vector<Bytes>{everyone, users, platform::sim::service_sid_bytes("Dnscache")}));
  EXPECT_EQ(identity->package_family_name, "Contoso.Notes_8wekyb3d8bbwe");
}

TEST_F(IdentifyProcessTest, AProcessWithoutPackageHasNoFamily) {
  auto identity = identify_process(processes_, 6120);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->image_path, "c:\\windows\\explorer.exe");
  EXPECT_EQ(identity->service_sids, (std::vector<Bytes>{{1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0}}));
  EXPECT_FALSE(identity->package_family_name);
}

TEST_F(IdentifyProcessTest, AMissingOrUnopenableProcessHasNoIdentity) {
  EXPECT_FALSE(identify_process(processes_, 9999));
  EXPECT_FALSE(identify_process(processes_, 4));
}

TEST_F(IdentifyProcessTest, APathLongerThanTheBufferHasNoIdentity) {
  const std::string long_path = "C:\\" + std::string(1100, 'a') + ".exe";
  std::ofstream(sim_.root().machine_file())
      << json::Json{{"processes", json::Json::array({{{"pid", 77}, {"image_path", long_path}}})}}
             .dump();
  EXPECT_FALSE(identify_process(processes_, 77));
}

}  // namespace
}  // namespace pivane::service::wfp
