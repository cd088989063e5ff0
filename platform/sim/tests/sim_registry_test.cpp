#include "platform/sim/sim_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

constexpr const char* kRun = R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)";

// The cases every registry adapter shares are in platform/tests/contract; these are about the
// sim's registry file.
class SimRegistryTest : public ::testing::Test {
 protected:
  testing::TempRoot sim;
  SimRegistry reg{sim.root().registry_file()};
};

TEST_F(SimRegistryTest, ABrokenRegistryFileIsAnErrorNamingIt) {
  std::ofstream(sim.root().registry_file()) << "{ \"HKEY_CURRENT_USER\": ";
  auto v = reg.get_value(kRun, "Pivane");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().chain().find("registry.json"), std::string::npos) << v.error().chain();
  EXPECT_NE(v.error().chain().find("line 1"), std::string::npos) << v.error().chain();
  // A write does not replace a document it cannot read.
  EXPECT_FALSE(reg.set_value(kRun, "Pivane", RegValue::sz("x")));
}

TEST_F(SimRegistryTest, TextThatIsNotUtf8IsRefusedAndTheFileKept) {
  ASSERT_TRUE(reg.set_value(kRun, "Keep", RegValue::sz("x")));
  auto bad = reg.set_value(kRun, "Bad", RegValue::sz("bad \xff"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().chain().find("not valid UTF-8"), std::string::npos) << bad.error().chain();
  EXPECT_EQ(reg.value_names(kRun).value(), std::vector<std::string>{"Keep"});
}

}  // namespace
}  // namespace pivane::platform::sim
