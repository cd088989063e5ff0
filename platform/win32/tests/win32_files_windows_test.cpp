// Links and junctions, which Wine does not make: these run on a real Windows only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/win32/tests/test_folders.hpp"
#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_files.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::make_junction;
using test_support::remove_tree;

// Exercises Win32Files against junctions and symbolic links inside a folder made for each test.
// SetUp makes that folder, the helpers place both link and target under it, and TearDown expects
// the whole tree to go. Each test builds its links and then compares calls that look at the link
// itself, such as entry and create_new, with calls that go through to the target, such as read,
// stat and final_path.
constexpr std::uint64_t kAnySize = UINT64_MAX;

class Win32FilesLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and tick count keep the name apart from other runs, since CreateDirectoryW fails
    // on a folder that exists. No separator follows the first field, so the temporary folder's
    // path must end in one.
    dir_ = fmt::format("{}PivaneTest-{}-{:x}", files.temporary_folder().value(),
                       GetCurrentProcessId(), GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(wide(dir_).c_str(), nullptr));
  }
  void TearDown() override { EXPECT_TRUE(remove_tree(wide(dir_))) << dir_; }
  std::string at(std::string_view name) const { return fmt::format("{}\\{}", dir_, name); }
  // A symbolic link needs developer mode or the right to make links; false without.
  bool symlink(std::string_view name, std::string_view target, bool folder = false) {
    // Windows records in the link whether it leads to a file or a folder, so the caller has to say
    // which.
    const DWORD flags =
        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!CreateSymbolicLinkW(wide(at(name)).c_str(), wide(at(target)).c_str(), flags)) return false;
    // These are the attributes of the link, not of its target, so a dangling link passes this
    // check too.
    const DWORD attributes = GetFileAttributesW(wide(at(name)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  bool junction(std::string_view name, std::string_view target) {
    return make_junction(wide(at(name)), wide(at(target)));
  }

  Win32Files files;
  std::string dir_;
};

TEST_F(Win32FilesLinksTest, JunctionsAreLinksThatNewFilesNeverFollow) {
  ASSERT_TRUE(files.create_directories(at("Target")));
  ASSERT_TRUE(files.write(at(R"(Target\Tool.exe)"), "MZ"));
  ASSERT_TRUE(junction("Junction", "Target"));
  EXPECT_EQ(files.entry(at("Junction"))->kind, EntryKind::Link);
  EXPECT_EQ(files.create_new(at("Junction")).error().os_code(), win32::kFileExists);
  // Everything else follows it.
  EXPECT_TRUE(files.stat(at("Junction"))->is_directory);
  EXPECT_EQ(files.read(at(R"(Junction\Tool.exe)"), kAnySize).value(), "MZ");
  // Comparing two resolved paths cancels out links or short names in the temporary folder's own
  // path.
  EXPECT_EQ(files.final_path(at(R"(Junction\Tool.exe)"), false).value(),
            files.final_path(at(R"(Target\Tool.exe)"), false).value());
  EXPECT_EQ(files.list(at("Junction"))->size(), 1u);
}

TEST_F(Win32FilesLinksTest, SymbolicLinksAreLinksThatNeitherNewFilesNorCopiesFollow) {
  ASSERT_TRUE(files.write(at("victim.txt"), "keep"));
  ASSERT_TRUE(files.write(at("rules.json"), "{}"));
  if (!symlink("link", "victim.txt") || !symlink("dangling", "nowhere.txt"))
    GTEST_SKIP() << "this account may not make symbolic links";
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files.entry(at(name))->kind, EntryKind::Link);
    EXPECT_EQ(files.create_new(at(name)).error().os_code(), win32::kFileExists);
    EXPECT_EQ(files.copy(at("rules.json"), at(name)).error().os_code(), win32::kAccessDenied);
  }
  EXPECT_EQ(files.read(at("victim.txt"), kAnySize).value(), "keep");
  // Nothing was created through the dangling link, neither by create_new nor by copy.
  EXPECT_EQ(files.entry(at("nowhere.txt"))->kind, EntryKind::Missing);
  // Reading and the size follow the link to its target.
  EXPECT_EQ(files.read(at("link"), kAnySize).value(), "keep");
  EXPECT_EQ(files.stat(at("link"))->size, 4u);
  // Removing takes the link away and leaves the target, as the next read shows.
  ASSERT_TRUE(files.remove(at("link")));
  EXPECT_EQ(files.read(at("victim.txt"), kAnySize).value(), "keep");
}

TEST_F(Win32FilesLinksTest, FinalPathsResolveFolderLinks) {
  ASSERT_TRUE(files.create_directories(at(R"(Apps\Tool)")));
  ASSERT_TRUE(files.write(at(R"(Apps\Tool\Tool.exe)"), "MZ"));
  if (!symlink("ToolLink", R"(Apps\Tool)", /*folder=*/true))
    GTEST_SKIP() << "this account may not make symbolic links";
  // Asked for in lower case, the path must come back as the disk spells it, because ends_with
  // compares case.
  auto through = files.final_path(at(R"(toollink\tool.exe)"), false);
  ASSERT_TRUE(through) << through.error().chain();
  EXPECT_EQ(*through, files.final_path(at(R"(Apps\Tool\Tool.exe)"), false).value());
  EXPECT_TRUE(through->ends_with(R"(\Apps\Tool\Tool.exe)")) << *through;
}

}  // namespace
}  // namespace pivane::platform::w32
