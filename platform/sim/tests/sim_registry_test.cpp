#include "platform/sim/sim_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

constexpr const char* kRun = R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)";

class SimRegistryTest : public ::testing::Test {
 protected:
  testing::TempRoot sim;
  SimRegistry reg{sim.root().registry_file()};
};

TEST_F(SimRegistryTest, ValuesOfEveryTypeRoundTrip) {
  const RegValue values[] = {
      RegValue::sz("\"C:\\Program Files\\Pivane\\pivane.exe\" --startup"),
      {RegType::ExpandSz, std::string("%SystemRoot%\\x")},
      {RegType::MultiSz, std::vector<std::string>{"BFE", "nsi"}},
      RegValue::dword(0xFFFFFFFF),
      {RegType::Qword, std::uint64_t{18446744073709551615ULL}},
      {RegType::Binary, std::vector<std::uint8_t>{0x03, 0x00, 0xAB, 0xFF}},
      {RegType::None, std::vector<std::uint8_t>{}},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(reg_type_name(v.type));
    ASSERT_TRUE(reg.set_value(kRun, "Pivane", v));
    auto back = reg.get_value(kRun, "Pivane");
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, v);
  }
}

TEST_F(SimRegistryTest, KeysAndNamesIgnoreCaseAndShortRootNamesWork) {
  ASSERT_TRUE(reg.set_value(kRun, "Pivane", RegValue::sz("a")));
  auto v = reg.get_value(R"(HKCU\SOFTWARE\microsoft\Windows\CurrentVersion\RUN)", "PIVANE");
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(*v->text(), "a");
  // Setting through another spelling changes the same value, keeping the first spelling.
  ASSERT_TRUE(reg.set_value(R"(hkey_current_user\software\Microsoft\Windows\CurrentVersion\run)", "pivane",
                            RegValue::sz("b")));
  EXPECT_EQ(reg.value_names(kRun).value(), std::vector<std::string>{"Pivane"});
  EXPECT_EQ(*reg.get_value(kRun, "Pivane")->text(), "b");
  EXPECT_EQ(reg.subkeys(R"(HKCU\Software\Microsoft\Windows\CurrentVersion)").value(),
            std::vector<std::string>{"Run"});
}

TEST_F(SimRegistryTest, MissingKeysAndValuesAreErrorTwo) {
  ASSERT_TRUE(reg.set_value(kRun, "Other", RegValue::sz("x")));
  struct Case {
    const char* what;
    std::optional<Error> error;
  };
  auto err = [](auto r) -> std::optional<Error> { return r ? std::nullopt : std::optional(r.error()); };
  const Case cases[] = {
      {"value", err(reg.get_value(kRun, "Pivane"))},
      {"key", err(reg.get_value(R"(HKCU\Software\Nope)", "x"))},
      {"delete value", err(reg.delete_value(kRun, "Pivane"))},
      {"delete key", err(reg.delete_key(R"(HKCU\Software\Nope)"))},
      {"subkeys", err(reg.subkeys(R"(HKLM\SYSTEM)"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->os_code(), win32::kFileNotFound) << c.error->chain();
  }
  EXPECT_EQ(reg.get_value(R"(HKXX\Software)", "x").error().os_code(), win32::kInvalidParameter);
}

TEST_F(SimRegistryTest, DeleteValueAndKey) {
  ASSERT_TRUE(reg.set_value(kRun, "Pivane", RegValue::sz("x")));
  ASSERT_TRUE(reg.set_value(kRun, "Keep", RegValue::sz("y")));
  ASSERT_TRUE(reg.delete_value(kRun, "pivane"));
  EXPECT_EQ(reg.value_names(kRun).value(), std::vector<std::string>{"Keep"});
  ASSERT_TRUE(reg.delete_key(R"(HKCU\Software\Microsoft)"));
  EXPECT_FALSE(reg.get_value(kRun, "Keep"));
  EXPECT_TRUE(reg.subkeys("HKCU\\Software").value().empty());
}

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

TEST_F(SimRegistryTest, ConcurrentWritersLoseNoUpdate) {
  // Each writer opens the file afresh, as another process would.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      SimRegistry own(sim.root().registry_file());
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(own.set_value(kRun, "v" + std::to_string(t * 100 + i), RegValue::dword(i)));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(reg.value_names(kRun).value().size(), 100u);
}

}  // namespace
}  // namespace pivane::platform::sim
