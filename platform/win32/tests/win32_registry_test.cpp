#include "platform/win32/win32_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <thread>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using Data = decltype(RegValue::data);

// Every test works below a key of its own under HKCU\Software and removes it afterwards.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = fmt::format("PivaneTest-{}-{:x}", GetCurrentProcessId(), GetTickCount64());
    base_ = "HKEY_CURRENT_USER\\Software\\" + name_;
  }
  void TearDown() override {
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, &software), 0);
    const LSTATUS status = RegDeleteTreeW(software, wide(name_).c_str());
    RegCloseKey(software);
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }
  std::string key(std::string_view below) const { return fmt::format("{}\\{}", base_, below); }
  // Writes a value with the system call itself, bytes exactly as given.
  void set_raw(std::string_view below, const wchar_t* value, DWORD type, const void* data,
               DWORD size) {
    HKEY k = nullptr;
    const std::wstring path = wide(fmt::format("Software\\{}\\{}", name_, below));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &k, nullptr),
              0);
    EXPECT_EQ(RegSetValueExW(k, value, 0, type, static_cast<const BYTE*>(data), size), 0);
    RegCloseKey(k);
  }

  std::string name_;
  std::string base_;
  Win32Registry reg;
};

TEST_F(Win32RegistryTest, ValuesOfEveryTypeRoundTrip) {
  const std::string run = key(R"(Microsoft\Windows\CurrentVersion\Run)");
  const RegValue values[] = {
      RegValue::sz("\"C:\\Program Files\\Pivane\\pivane.exe\" --startup"),
      RegValue::sz("Zoë 日本 🎈"),
      RegValue::sz(""),
      {RegType::ExpandSz, std::string("%SystemRoot%\\x")},
      {RegType::MultiSz, std::vector<std::string>{"BFE", "nsi"}},
      {RegType::MultiSz, std::vector<std::string>{}},
      RegValue::dword(0xFFFFFFFF),
      {RegType::Qword, std::uint64_t{18446744073709551615ULL}},
      {RegType::Binary, std::vector<std::uint8_t>{0x03, 0x00, 0xAB, 0xFF}},
      {RegType::None, std::vector<std::uint8_t>{}},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(static_cast<int>(v.type));
    ASSERT_TRUE(reg.set_value(run, "Pivane", v));
    auto back = reg.get_value(run, "Pivane");
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, v);
  }
  // The default value has the empty name.
  ASSERT_TRUE(reg.set_value(run, "", RegValue::sz("default")));
  EXPECT_EQ(*reg.get_value(run, "")->text(), "default");
}

TEST_F(Win32RegistryTest, ValuesWrittenByOthersReadAsStored) {
  // A text stored without its terminator, a list with a trailing empty text, a number of a
  // type the port has no name for, and a large value read whole.
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  set_raw("Raw", L"Unterminated", REG_SZ, unterminated, sizeof unterminated);
  const wchar_t list[] = L"one\0two\0\0";
  set_raw("Raw", L"List", REG_MULTI_SZ, list, sizeof list);
  const BYTE big_endian[] = {0, 0, 1, 2};
  set_raw("Raw", L"BigEndian", REG_DWORD_BIG_ENDIAN, big_endian, sizeof big_endian);
  const std::vector<std::uint8_t> large(100000, 0x5A);
  set_raw("Raw", L"Large", REG_BINARY, large.data(), static_cast<DWORD>(large.size()));

  EXPECT_EQ(*reg.get_value(key("Raw"), "Unterminated")->text(), "abc");
  EXPECT_EQ(reg.get_value(key("Raw"), "List")->data,
            (Data{std::vector<std::string>{"one", "two"}}));
  auto odd = reg.get_value(key("Raw"), "BigEndian");
  ASSERT_TRUE(odd) << odd.error().chain();
  EXPECT_EQ(static_cast<std::uint32_t>(odd->type), 5u);
  EXPECT_EQ(odd->data, (Data{std::vector<std::uint8_t>{0, 0, 1, 2}}));
  EXPECT_EQ(reg.get_value(key("Raw"), "Large")->data, Data{large});
}

TEST_F(Win32RegistryTest, KeysAndNamesIgnoreCaseAndShortRootNamesWork) {
  const std::string run = key(R"(Microsoft\Windows\CurrentVersion\Run)");
  ASSERT_TRUE(reg.set_value(run, "Pivane", RegValue::sz("a")));
  const std::string shouting =
      fmt::format(R"(HKCU\SOFTWARE\{}\microsoft\\Windows\CurrentVersion\RUN\)", name_);
  auto v = reg.get_value(shouting, "PIVANE");
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(*v->text(), "a");
  // Setting through another spelling changes the same value, keeping the first spelling.
  ASSERT_TRUE(reg.set_value(shouting, "pivane", RegValue::sz("b")));
  EXPECT_EQ(reg.value_names(run).value(), std::vector<std::string>{"Pivane"});
  EXPECT_EQ(*reg.get_value(run, "Pivane")->text(), "b");
  EXPECT_EQ(reg.subkeys(key(R"(Microsoft\Windows\CurrentVersion)")).value(),
            std::vector<std::string>{"Run"});
  // A forward slash belongs to the key's name.
  ASSERT_TRUE(reg.create_key(key("a/b")));
  EXPECT_EQ(reg.subkeys(key("")).value(), (std::vector<std::string>{"a/b", "Microsoft"}));
}

TEST_F(Win32RegistryTest, MissingKeysAndValuesAreErrorTwo) {
  const std::string run = key("Run");
  ASSERT_TRUE(reg.set_value(run, "Other", RegValue::sz("x")));
  auto err = [](auto r) -> std::optional<Error> {
    return r ? std::nullopt : std::optional(r.error());
  };
  const struct {
    const char* what;
    std::optional<Error> error;
    std::uint32_t code;
  } cases[] = {
      {"value", err(reg.get_value(run, "Pivane")), win32::kFileNotFound},
      {"key", err(reg.get_value(key("Nope"), "x")), win32::kFileNotFound},
      {"delete value", err(reg.delete_value(run, "Pivane")), win32::kFileNotFound},
      {"delete a value of a missing key", err(reg.delete_value(key("Nope"), "x")),
       win32::kFileNotFound},
      {"delete key", err(reg.delete_key(key("Nope"))), win32::kFileNotFound},
      {"subkeys", err(reg.subkeys(key("Nope"))), win32::kFileNotFound},
      {"value names", err(reg.value_names(key("Nope"))), win32::kFileNotFound},
      {"unknown root", err(reg.get_value(R"(HKXX\Software)", "x")), win32::kInvalidParameter},
      {"empty key", err(reg.create_key("\\")), win32::kInvalidParameter},
      {"delete a root key", err(reg.delete_key("HKCU")), win32::kAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->os_code(), c.code) << c.error->chain();
  }
  EXPECT_TRUE(reg.get_value(run, "Pivane").error().is_not_found());
}

TEST_F(Win32RegistryTest, DeleteValueAndKeyWithEverythingBelow) {
  const std::string run = key(R"(Microsoft\Windows\CurrentVersion\Run)");
  ASSERT_TRUE(reg.set_value(run, "Pivane", RegValue::sz("x")));
  ASSERT_TRUE(reg.set_value(run, "Keep", RegValue::sz("y")));
  ASSERT_TRUE(reg.set_value(key("Keep"), "Stays", RegValue::dword(1)));
  ASSERT_TRUE(reg.delete_value(run, "pivane"));
  EXPECT_EQ(reg.value_names(run).value(), std::vector<std::string>{"Keep"});
  ASSERT_TRUE(reg.delete_key(key("Microsoft")));
  EXPECT_TRUE(reg.get_value(run, "Keep").error().is_not_found());
  EXPECT_EQ(reg.subkeys(key("")).value(), std::vector<std::string>{"Keep"});
  EXPECT_EQ(reg.get_value(key("Keep"), "Stays")->number(), 1u);
}

TEST_F(Win32RegistryTest, ValuesThatCannotBeStoredAsGivenAreRefused) {
  const std::string run = key("Run");
  ASSERT_TRUE(reg.set_value(run, "Keep", RegValue::sz("x")));
  const struct {
    const char* what;
    RegValue value;
  } cases[] = {
      {"text that is not UTF-8", RegValue::sz("bad \xff")},
      {"text with a NUL", RegValue::sz(std::string("a\0b", 3))},
      {"a list with an empty text", {RegType::MultiSz, std::vector<std::string>{"a", "", "b"}}},
      {"a DWORD beyond 32 bits", {RegType::Dword, std::uint64_t{1} << 32}},
      {"a text type holding a number", {RegType::Sz, std::uint64_t{1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = reg.set_value(run, "Bad", c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), win32::kInvalidParameter) << r.error().chain();
  }
  EXPECT_EQ(reg.value_names(run).value(), std::vector<std::string>{"Keep"});
}

TEST_F(Win32RegistryTest, ConcurrentWritersLoseNoUpdate) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Win32Registry own;
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(
            own.set_value(key("Run"), "v" + std::to_string(t * 100 + i), RegValue::dword(i)));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(reg.value_names(key("Run")).value().size(), 100u);
}

}  // namespace
}  // namespace pivane::platform::w32
