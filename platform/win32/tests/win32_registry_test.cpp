/*
 * Runs the registry port against the live registry in two ways. The shared contract suite is
 * instantiated with a harness that supplies registry objects and a key path, while the fixture
 * test plants values through the system calls and reads them back through the port, so the reader
 * meets bytes the port's own writer did not produce. Both rest on one base class that makes up a
 * key name per object and deletes the tree under it on destruction.
 */
#include "platform/win32/win32_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "platform/tests/contract/registry_contract.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using Data = decltype(RegValue::data);

// Every case works below a key of its own under HKCU\Software and removes it afterwards.
class Win32RegistryKey {
 public:
  // The process id keeps test programs running side by side apart, and the tick count separates
  // runs that reuse an id. Only the names are made here; no key is created yet.
  Win32RegistryKey()
      : name_(fmt::format("PivaneTest-{}-{:x}", GetCurrentProcessId(), GetTickCount64())),
        base_("HKEY_CURRENT_USER\\Software\\" + name_) {}
  ~Win32RegistryKey() {
    HKEY software = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, &software), 0);
    const LSTATUS status = RegDeleteTreeW(software, wide(name_).c_str());
    RegCloseKey(software);
    // A case that wrote nothing has no key to delete, so "not found" counts as success.
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

 protected:
  // Must stay declared before base_: members are initialised in declaration order and base_ is
  // built from this one.
  std::string name_;
  std::string base_;
};

class Win32RegistryHarness : public Win32RegistryKey {
 public:
  static constexpr bool kRefusesNulTexts = true;
  Registry& registry() { return reg_; }
  std::unique_ptr<Registry> another() { return std::make_unique<Win32Registry>(); }
  std::string base() const { return base_; }
  // Names the same key as base(), through the short root name and in another case, because
  // registry key names ignore case.
  std::string shouting() const { return fmt::format(R"(HKCU\SOFTWARE\{})", name_); }

 private:
  Win32Registry reg_;
};

class Win32RegistryTest : public ::testing::Test, protected Win32RegistryKey {
 protected:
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

  Win32Registry reg;
};

TEST_F(Win32RegistryTest, ValuesWrittenByOthersReadAsStored) {
  // A text stored without its terminator, a list with a trailing empty text, a number of a
  // type the port has no name for, and a large value read whole.
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  set_raw("Raw", L"Unterminated", REG_SZ, unterminated, sizeof unterminated);
  // The literal adds its own terminator to the two zeros written out, so 10 characters are stored,
  // one zero more than a list needs. It must not come back as a third, empty text.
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
  // Type 5 keeps its number, and its data stays four raw bytes instead of becoming the number 258.
  EXPECT_EQ(static_cast<std::uint32_t>(odd->type), 5u);
  EXPECT_EQ(odd->data, (Data{std::vector<std::uint8_t>{0, 0, 1, 2}}));
  EXPECT_EQ(reg.get_value(key("Raw"), "Large")->data, Data{large});
}

}  // namespace
}  // namespace pivane::platform::w32

namespace pivane::platform::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32Registry, RegistryContract, w32::Win32RegistryHarness);
}  // namespace pivane::platform::contract
