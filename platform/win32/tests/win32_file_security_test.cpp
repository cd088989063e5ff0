/*
 * Runs Win32FileSecurity on real files and folders inside a temporary folder that the fixture
 * makes before each test and deletes after it. Access lists are parsed from SDDL, put on a folder
 * and read back through an open folder object, which also reads and changes the owner. Refusals
 * are gathered in tables and compared by their Windows error code, so a call that fails for
 * another reason does not pass.
 */
#include "platform/win32/win32_file_security.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <fmt/format.h>
#include <sddl.h>

#include "common/security_descriptor.hpp"
#include "platform/win32/tests/test_folders.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::remove_tree;

// Drops the value and keeps only success or the error, so that calls with different result types
// fit in one case table. The value, such as a folder that did open, is destroyed when the call is
// over.
template <class T>
Result<> status_of(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The SID of the account this process runs as.
std::string own_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  // The answer is a TOKEN_USER followed by the SID it points to, in the same buffer. A SID takes
  // at most 68 bytes, so 256 hold both.
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &size))
    return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return {};
  // Windows allocated the text, so it is copied out before LocalFree gives it back.
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// The access list the service gives its data folder, as the tests here set it.
constexpr std::string_view kFolderSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)";

class Win32FileSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring temp(MAX_PATH + 1, L'\0');
    // GetTempPathW returns the length without the closing NUL, so the resize cuts the string to
    // the path itself. That path ends in a backslash, which is why the folder name below is joined
    // on without one.
    temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    dir_ =
        fmt::format("{}PivaneTest-{}-{:x}", narrow(temp), GetCurrentProcessId(), GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(wide(dir_).c_str(), nullptr));
  }
  // Runs once the test's own variables are gone, so the folders and handles they held are closed
  // before the tree is deleted.
  void TearDown() override { EXPECT_TRUE(remove_tree(wide(dir_))) << dir_; }
  std::string at(std::string_view name) const { return fmt::format("{}\\{}", dir_, name); }
  // Makes an empty file and closes it on return. CREATE_NEW refuses a name already in use. The
  // assertion leaves only this helper, so a test goes on after it has failed.
  void put_file(std::string_view name) {
    UniqueHandle h(
        CreateFileW(wide(at(name)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(h);
  }

  Win32FileSecurity security_;
  std::string dir_;
};

TEST_F(Win32FileSecurityTest, PathKindsAreReadWithoutFollowing) {
  ASSERT_TRUE(CreateDirectoryW(wide(at("Folder")).c_str(), nullptr));
  put_file("file.txt");
  // The two missing paths fail differently in Windows: for the first only the last name is absent,
  // for the second the folder above it is. Both have to come out as Missing, not as an error.
  const struct {
    std::string path;
    PathKind kind;
  } cases[] = {
      {at("Folder"), PathKind::Folder},
      {at("file.txt"), PathKind::File},
      {at("missing"), PathKind::Missing},
      {at(R"(Nope\below)"), PathKind::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto kind = security_.path_kind(c.path);
    ASSERT_TRUE(kind) << kind.error().chain();
    EXPECT_EQ(*kind, c.kind);
  }
}

// Wine keeps no access lists of its own on files (it answers from the POSIX mode), so the
// entries read back are checked in the Windows test; here the calls and the shape of their
// answers are.
TEST_F(Win32FileSecurityTest, ASecuredFolderIsMadeAndItsDescriptorRead) {
  auto descriptor = security::parse_sddl(kFolderSddl);
  ASSERT_TRUE(descriptor) << descriptor.error().chain();
  ASSERT_TRUE(security_.create_secured_folder(at("Data"), *descriptor));
  EXPECT_EQ(security_.path_kind(at("Data")).value(), PathKind::Folder);

  auto folder = security_.open_folder(at("Data"));
  ASSERT_TRUE(folder) << folder.error().chain();
  auto read = (*folder)->descriptor();
  ASSERT_TRUE(read) << read.error().chain();
  // Checked before it is used, because a descriptor can come without an access list.
  ASSERT_TRUE(read->dacl);
  EXPECT_FALSE(read->dacl->aces.empty()) << security::to_sddl(*read);
  ASSERT_TRUE(read->owner);
  // The owner is read in two ways, within the descriptor and alone, and both must agree.
  EXPECT_EQ(read->owner, (*folder)->owner().value());
  EXPECT_TRUE(read->owner->starts_with("S-1-")) << *read->owner;

  // The calls run while the table is being filled, before the loop starts. The first needs the
  // folder made above; the second shows that folders missing on the way are not created.
  struct Case {
    const char* what;
    Result<> result;
    std::uint32_t code;
  } cases[] = {
      {"made again", security_.create_secured_folder(at("Data"), *descriptor),
       win32::kAlreadyExists},
      {"below a missing folder", security_.create_secured_folder(at(R"(Nope\Data)"), *descriptor),
       win32::kPathNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().os_code(), c.code) << c.result.error().chain();
  }
}

TEST_F(Win32FileSecurityTest, AccessListAndOwnerChangeThroughTheOpenFolder) {
  ASSERT_TRUE(CreateDirectoryW(wide(at("Data")).c_str(), nullptr));
  auto folder = security_.open_folder(at("Data"));
  ASSERT_TRUE(folder) << folder.error().chain();
  const std::string before = (*folder)->owner().value();

  auto wanted = security::parse_sddl(kFolderSddl);
  ASSERT_TRUE(wanted);
  // Keep this account's own access, so the test can still clean up.
  wanted->dacl->aces.push_back(
      security::Ace{.type = security::AceType::Allow,
                    .flags = security::kObjectInherit | security::kContainerInherit,
                    .mask = 0x1F01FF,
                    .sid = own_sid()});
  // Only the list is handed over, so the owner read back afterwards must be the one noted before
  // the change.
  auto set = (*folder)->set_dacl(*wanted->dacl);
  ASSERT_TRUE(set) << set.error().chain();
  auto read = (*folder)->descriptor();
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_TRUE(read->dacl);
  EXPECT_EQ(read->owner, before) << "the owner stays";

  // The account may always give the folder to itself.
  const std::string me = own_sid();
  ASSERT_FALSE(me.empty());
  // For an elevated account, new folders may belong to the Administrators group, so this can be a
  // real change of owner and not just the same one set again.
  auto owned = (*folder)->set_owner(me);
  ASSERT_TRUE(owned) << owned.error().chain();
  EXPECT_EQ((*folder)->owner().value(), me);
  auto bad = (*folder)->set_owner("S-1-nonsense");
  ASSERT_FALSE(bad);
  // 1337 is ERROR_INVALID_SID: the text begins like a SID but has no numbers after that.
  EXPECT_EQ(bad.error().os_code(), 1337u) << bad.error().chain();
}

TEST_F(Win32FileSecurityTest, OnlyRealFoldersOpenAndOnlyLinksAreRemovedAsLinks) {
  ASSERT_TRUE(CreateDirectoryW(wide(at("Folder")).c_str(), nullptr));
  put_file("file.txt");
  // Each refusal has its own reason: a file is not a folder, a missing name is not found, and 4390
  // is ERROR_NOT_A_REPARSE_POINT, for things that exist but are no links.
  struct Case {
    const char* what;
    Result<> result;
    std::uint32_t code;
  } cases[] = {
      {"open a file", status_of(security_.open_folder(at("file.txt"))), win32::kDirectory},
      {"open a missing folder", status_of(security_.open_folder(at("missing"))),
       win32::kFileNotFound},
      {"remove a folder as a link", security_.remove_link(at("Folder")), 4390},
      {"remove a file as a link", security_.remove_link(at("file.txt")), 4390},
      {"remove a missing link", security_.remove_link(at("missing")), win32::kFileNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().os_code(), c.code) << c.result.error().chain();
  }
  // A removal that deleted first and checked afterwards would give the right code too, so both are
  // looked for again.
  EXPECT_EQ(security_.path_kind(at("Folder")).value(), PathKind::Folder);
  EXPECT_EQ(security_.path_kind(at("file.txt")).value(), PathKind::File);
}

TEST_F(Win32FileSecurityTest, PrivilegesAreEnabledOrRefusedByName) {
  // Every token holds the right to bypass traverse checking.
  EXPECT_TRUE(security_.enable_privilege("SeChangeNotifyPrivilege"));
  auto unknown = security_.enable_privilege("SeNoSuchPrivilege");
  ASSERT_FALSE(unknown);
  // 1313 is ERROR_NO_SUCH_PRIVILEGE: the name itself is unknown, which differs from a known
  // privilege that the token lacks.
  EXPECT_EQ(unknown.error().os_code(), 1313u) << unknown.error().chain();
}

}  // namespace
}  // namespace pivane::platform::w32
