// Access lists as the file system keeps them, and junctions: Wine keeps no access lists of
// its own on files and makes no junctions, so these run on a real Windows only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "common/security_descriptor.hpp"
#include "platform/win32/tests/test_folders.hpp"
#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_file_security.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::make_junction;
using test_support::remove_tree;

// Reads the account from the process token and turns the binary SID into text with the project's
// own conversion. The result is empty if a step fails.
std::string own_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &size))
    return {};
  // The SID lies inside `buffer`, so the span is good only as long as that lives. Its length
  // varies: 8 bytes and 4 for each subauthority, so 28 for a SID with five.
  auto bytes = std::span(
      static_cast<const std::uint8_t*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid),
      GetLengthSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid));
  return security::sid_from_bytes(bytes).value_or("");
}

class Win32FileSecurityWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring temp(MAX_PATH + 1, L'\0');
    // Cut to the length returned, which leaves out the NUL; the path already ends in a backslash.
    temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    dir_ =
        fmt::format("{}PivaneTest-{}-{:x}", narrow(temp), GetCurrentProcessId(), GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(wide(dir_).c_str(), nullptr));
  }
  void TearDown() override { EXPECT_TRUE(remove_tree(wide(dir_))) << dir_; }
  std::string at(std::string_view name) const { return fmt::format("{}\\{}", dir_, name); }
  // A protected list that leaves this account full access, so the folder can be removed.
  security::Acl protected_list() const {
    auto parsed = security::parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)");
    security::Acl acl = parsed->dacl.value();
    // All the entries allow access, so adding this one last takes nothing away from the three
    // before it.
    acl.aces.push_back({.type = security::AceType::Allow,
                        .flags = security::kObjectInherit | security::kContainerInherit,
                        .mask = 0x1F01FF,
                        .sid = own_sid()});
    return acl;
  }

  Win32FileSecurity security_;
  std::string dir_;
};

TEST_F(Win32FileSecurityWindowsTest, ASecuredFolderHoldsExactlyTheListItWasMadeWith) {
  const security::Acl wanted = protected_list();
  // Only the access list is given. The owner is left to the system, so the end of the test
  // compares two readings of it and not a fixed account.
  ASSERT_TRUE(
      security_.create_secured_folder(at("Data"), security::SecurityDescriptor{.dacl = wanted}));
  auto folder = security_.open_folder(at("Data"));
  ASSERT_TRUE(folder) << folder.error().chain();
  auto read = (*folder)->descriptor();
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_TRUE(read->dacl);
  EXPECT_TRUE(read->dacl->is_protected);
  // Four entries are expected, three from the SDDL text and one for this account. An entry
  // inherited from the temporary folder would make the lists differ.
  EXPECT_EQ(read->dacl->aces, wanted.aces) << security::to_sddl(*read);
  EXPECT_EQ(read->owner, (*folder)->owner().value());
}

TEST_F(Win32FileSecurityWindowsTest, AnUnprotectedListAlsoTakesWhatTheParentPassesOn) {
  ASSERT_TRUE(CreateDirectoryW(wide(at("Data")).c_str(), nullptr));
  auto folder = security_.open_folder(at("Data"));
  ASSERT_TRUE(folder) << folder.error().chain();
  security::Acl wanted = protected_list();
  // The protected list goes first as the baseline: it must come back unchanged before the same
  // entries are set without protection.
  ASSERT_TRUE((*folder)->set_dacl(wanted));
  auto read = (*folder)->descriptor();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_TRUE(read->dacl->is_protected);
  EXPECT_EQ(read->dacl->aces, wanted.aces) << security::to_sddl(*read);

  // Nothing but the flag changes, so inherited entries found afterwards come from the parent
  // folder.
  wanted.is_protected = false;
  ASSERT_TRUE((*folder)->set_dacl(wanted));
  read = (*folder)->descriptor();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_FALSE(read->dacl->is_protected);
  const auto inherited =
      std::count_if(read->dacl->aces.begin(), read->dacl->aces.end(),
                    [](const security::Ace& a) { return a.flags & security::kInherited; });
  // How many entries are passed on depends on the machine's temporary folder, so just their
  // presence is checked.
  EXPECT_GT(inherited, 0) << security::to_sddl(*read);
}

TEST_F(Win32FileSecurityWindowsTest, AJunctionIsALinkThatIsRefusedAndRemovedAlone) {
  ASSERT_TRUE(CreateDirectoryW(wide(at("Target")).c_str(), nullptr));
  UniqueHandle kept(CreateFileW(wide(at(R"(Target\kept.txt)")).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(kept);
  // With a share mode of 0 the open handle would block a deletion. Closing it first means that a
  // removal which wrongly followed the junction could really delete the file, and the last check
  // would show it.
  kept.reset();
  // The helper creates `Data` itself, so the name must still be free. The target has to be a full
  // path, since it is stored behind an NT prefix.
  ASSERT_TRUE(make_junction(wide(at("Data")), wide(at("Target"))));
  EXPECT_EQ(security_.path_kind(at("Data")).value(), PathKind::Link);
  auto opened = security_.open_folder(at("Data"));
  ASSERT_FALSE(opened);
  // 4393 is ERROR_REPARSE_TAG_INVALID. The junction leads to a real folder, yet opening it must
  // fail and not end up in the target.
  EXPECT_EQ(opened.error().os_code(), 4393u) << opened.error().chain();
  ASSERT_TRUE(security_.remove_link(at("Data")));
  EXPECT_EQ(security_.path_kind(at("Data")).value(), PathKind::Missing);
  EXPECT_EQ(security_.path_kind(at(R"(Target\kept.txt)")).value(), PathKind::File);
}

}  // namespace
}  // namespace pivane::platform::w32
