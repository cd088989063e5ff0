/*
 * Checks the path helpers, the lists of Windows folders, and the folder rule offered for a
 * program. The path tests work on text alone, while the WindowsFolders test feeds in environment
 * values and changes them between calls to see what is remembered. The FolderOffers tests run
 * offer_folder_rule against a simulated machine and compare whole records, so the refusal, the
 * preselection and both notes are checked together. The last test fixes the JSON form of such a
 * record.
 */
#include "app/core/running_apps/folder_offer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/core/tests/targets_machine.hpp"

namespace pivane::core {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in FolderOffer's own
// namespace and outside the unnamed one. A failed comparison then prints the offer as JSON.
void PrintTo(const FolderOffer& o, std::ostream* os) {
  std::string out;
  append_folder_offer(out, o);
  *os << out;
}

namespace {

using testing::TargetsMachine;

TEST(PathTexts, NormalFormsParentsAndComponents) {
  // The target form trims outer spaces, lowercases beyond ASCII (Ü to ü), turns "\" into "/" and
  // drops all trailing separators.
  EXPECT_EQ(normalize_target_path(" C:\\Program Files\\ÜBER\\App.EXE\\\\ "),
            "c:/program files/über/app.exe");
  // The folder form uses "\" instead. The leading U+2003 is trimmed as white space, and İ becomes
  // i plus a combining dot, so lowercasing can make the text longer.
  EXPECT_EQ(normalize_folder_path("\u2003c:/Tools/İ//"), "c:\\tools\\i\u0307");
  struct Parent {
    const char* path;
    std::optional<const char*> parent;
  };
  // The parent keeps its spelling and case, and the parent of a file at a drive's top is "C:"
  // without a separator. There is none for a drive, a share, a bare name, or a name with just a
  // separator before it. Doubled separators count as one here, so "C:\Games\\Foo\\" gives
  // "C:\Games".
  const Parent parents[] = {
      {R"(C:\app.exe)", "C:"},
      {R"( C:\Games\Foo\foo.exe )", R"(C:\Games\Foo)"},
      {R"(C:\Games\\Foo\\)", R"(C:\Games)"},
      {R"(C:\)", std::nullopt},
      {"C:", std::nullopt},
      {"tool.exe", std::nullopt},
      {R"(\tool.exe)", std::nullopt},
      {R"(dir\tool.exe)", "dir"},
      {R"(\\server\share\app.exe)", R"(\\server\share)"},
      {R"(\\server\share)", std::nullopt},
      {R"(\\?\C:\Tools\app.exe)", R"(\\?\C:\Tools)"},
      {R"(\\?\UNC\server\share\x\app.exe)", R"(\\?\UNC\server\share\x)"},
  };
  for (const auto& p : parents) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(parent_folder_text(p.path),
              p.parent ? std::optional<std::string>(*p.parent) : std::nullopt);
  }
  // Trailing separators add no component, but other empty ones are kept: the two that open a share
  // path give two empty strings, and "a\\b" gives one between its names. Code that compares
  // components by position depends on this.
  EXPECT_EQ(split_path_components(R"( C:/Program Files\Vendor\\ )"),
            (std::vector<std::string>{"C:", "Program Files", "Vendor"}));
  EXPECT_EQ(split_path_components(R"(\\server\share\x)"),
            (std::vector<std::string>{"", "", "server", "share", "x"}));
  EXPECT_EQ(split_path_components(R"(C:\a\\b)"), (std::vector<std::string>{"C:", "a", "", "b"}));
}

TEST(PathTexts, ContainmentComponentsAndNames) {
  struct Contains {
    const char* path;
    const char* folder;
    bool inside;
  };
  // Containment goes by whole components and ignores case and separator style, so "C:\Toolsmith"
  // is not inside "C:\Tools" although the text starts the same. A folder contains itself. A folder
  // text with nothing left after trimming contains nothing, rather than everything.
  const Contains cases[] = {
      {R"(C:\Tools\app.exe)", R"(c:/tools/)", true},
      {R"(C:\Tools)", R"(C:\Tools)", true},
      {R"(C:\Toolsmith\app.exe)", R"(C:\Tools)", false},
      {R"(C:\Tools\app.exe)", "", false},
      {R"(C:\Tools\app.exe)", R"(\)", false},
      {R"(C:\x.exe)", R"(C:\)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(folder_contains_path(c.path, c.folder), c.inside);
  }
  EXPECT_TRUE(path_has_windows_apps_component(R"(C:\Program Files\windowsapps\A_1.0\a.exe)"));
  EXPECT_TRUE(path_has_windows_apps_component("C:/Program Files/WINDOWSAPPS"));
  EXPECT_FALSE(path_has_windows_apps_component(R"(C:\Program Files\WindowsApps2\a.exe)"));
  // The last component decides, wherever the file lies, so a bare name matches and a longer name
  // such as "svchost.exe.bak" does not.
  EXPECT_TRUE(is_svchost_path(R"(C:\Windows\SysWOW64\SVCHOST.EXE)"));
  EXPECT_TRUE(is_svchost_path(" svchost.exe "));
  EXPECT_FALSE(is_svchost_path(R"(C:\Tools\svchost.exe.bak)"));

  const std::vector<std::string> names{"A", "B", "C", "D", "E"};
  // Up to three names are written out. From four on, the first is followed by the count of the
  // rest, so five names give "A and 4 more".
  const std::pair<std::size_t, const char*> joins[] = {{0, ""},
                                                       {1, "A"},
                                                       {2, "A and B"},
                                                       {3, "A, B and C"},
                                                       {4, "A and 3 more"},
                                                       {5, "A and 4 more"}};
  for (const auto& [n, joined] : joins)
    EXPECT_EQ(join_display_names(std::span(names).first(n)), joined);
}

TEST(WindowsFoldersOnce, WellKnownFoldersAreLongestFirstAndReadOnce) {
  rules::testing::MapEnvironment env;
  env.values = {{"LOCALAPPDATA", R"(C:\Users\me\AppData\Local)"},
                {"APPDATA", R"(C:\Users\me\AppData\Roaming)"},
                {"ProgramFiles", R"(C:\Program Files)"},
                {"ProgramData", "   "},
                {"USERPROFILE", R"(C:\Users\me)"},
                {"ProgramFiles(x86)", "C:\\Bad\xff"}};
  platform::sim::testing::TempRoot sim;
  platform::sim::SimFiles files(sim.root());
  // Building the object reads nothing yet, which is what allows the later steps to change `env`
  // and see which values were already fixed.
  const WindowsFolders folders(env, files);
  // Both threads may be the first; either way they see one list.
  const std::vector<std::string>* seen[2] = {};
  // The threads keep the list's address rather than a copy, so the comparison below proves that
  // both got the same object and not merely equal contents.
  std::thread other([&] { seen[0] = &folders.well_known_folders(); });
  seen[1] = &folders.well_known_folders();
  // The join has to come before seen[0] is read, since the other thread writes it.
  other.join();
  EXPECT_EQ(seen[0], seen[1]);
  // SystemRoot is missing: its entries start with "\"; a blank or non-Unicode value is dropped.
  EXPECT_EQ(*seen[1], (std::vector<std::string>{
                          R"(C:\Users\me\AppData\Local\Programs)", R"(C:\Users\me\AppData\Roaming)",
                          R"(C:\Users\me\AppData\Local)", R"(C:\Program Files)", R"(C:\Users\me)",
                          R"(\System32)", R"(\SysWOW64)"}));
  // Each value is worked out on its own first use, and never again.
  env.values["SystemRoot"] = R"(D:\Win)";
  // The list was fixed before SystemRoot was set, so it keeps its seven entries and the two
  // without a root.
  EXPECT_EQ(folders.well_known_folders().size(), 7u);
  // This is the first use of the scopes, so they do see D:\Win. They are in target form, lowercase
  // with "/".
  EXPECT_EQ(folders.service_host_scopes(),
            (std::vector<scope::TargetScope>{scope::AppPathScope{"d:/win/system32/svchost.exe"},
                                             scope::AppPathScope{"d:/win/syswow64/svchost.exe"}}));
  // Taking the variable away again leaves the two scopes in place, as they are not worked out a
  // second time.
  env.values.erase("SystemRoot");
  EXPECT_EQ(folders.service_host_scopes().size(), 2u);
  // Built from ProgramFiles. The trailing "/" marks a folder scope, unlike the app path scopes
  // above.
  EXPECT_EQ(folders.windows_apps_scope(),
            scope::TargetScope{scope::FolderPathScope{"c:/program files/windowsapps/"}});
}

class FolderOffers : public TargetsMachine {
 protected:
  // The defaults stand for the plain case: no related paths, nothing else running, and Store apps
  // that can be chosen.
  std::optional<FolderOffer> offer(std::string_view program, std::string_view name,
                                   const std::vector<std::string>& related = {},
                                   const std::vector<RunningProgram>& running = {},
                                   bool store_apps_choosable = true) {
    return offer_folder_rule(folders, program, name, related, running, store_apps_choosable);
  }
};

TEST_F(FolderOffers, FolderTests) {
  make("Program Files/WindowsApps/");
  struct Case {
    const char* folder;
    bool service_host;
    bool windows_apps;
  };
  const Case cases[] = {
      {R"(C:\)", true, true},
      {R"(C:\Windows)", true, false},
      {R"(c:\windows\system32\)", true, false},
      {R"(C:\Windows\SysWOW64)", true, false},
      {R"(C:\Windows\System32\drivers)", false, false},
      {R"(C:\Program Files)", false, true},
      {R"(C:\Program Files\WindowsApps)", false, false},
      {R"(C:\Program Files\WindowsApps\A_1.0_x64__8wekyb3d8bbwe)", false, false},
      {R"(D:\)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(folder_holds_service_host(folders, c.folder), c.service_host);
    EXPECT_EQ(folder_holds_windows_apps(folders, c.folder), c.windows_apps);
  }
}

TEST_F(FolderOffers, Cases) {
  make("Program Files/WindowsApps/");
  // Forty hex digits in mixed case, the longest run that is treated as a hash. The 41-character
  // case adds one digit and is offered as an ordinary folder.
  const std::string hash40 = "0123456789abcdef0123456789ABCDEF01234567";
  const std::string local = R"(C:\Users\alex\AppData\Local\Chatter)";
  const std::string moves = "Chatter moves when it updates, so you may need to add it again.";
  // Update.exe is listed twice, Chatter.exe is the program itself, and x.exe lies elsewhere. The
  // expected note therefore names Chatter Helper and Updater once each, in name order rather than
  // list order.
  const std::vector<RunningProgram> chatter_family{
      {local + R"(\app-1.0.9001\Chatter.exe)", "Chatter"},
      {local + R"(\Update.exe)", "Updater"},
      {local + R"(\app-1.0.9001\Chatter Helper.exe)", "Chatter Helper"},
      {local + R"(\Update.exe)", "Updater"},
      {R"(C:\Other\x.exe)", "Other"}};
  struct Case {
    const char* label;
    // Folders named like a version or a hash are climbed past: from
    // ...\Chatter\app-1.0.9001\Chatter.exe the offer is ...\Chatter. The shortest hash seen here
    // has seven digits: "deadbe7" is passed, but "abc123" with six is kept and becomes the offer.
    std::string program;
    // Used in the note texts. The offer's own name comes from the folder's last component instead,
    // or is "D:" for a drive root.
    std::string name;
    // Paths that may widen the offer to the folder they share with the program: Vendor\App and
    // Vendor\Helper give Vendor. Sharing just Program Files, the drive or the top of a network
    // share does not widen it, or the rule would cover unrelated programs.
    std::vector<std::string> related;
    // Programs inside the offered folder are named in the note, with "is" for one and "are" for
    // more. They also turn off the preselection that a versioned folder would otherwise get,
    // because the rule would reach beyond the one program.
    std::vector<RunningProgram> running;
    // When true, Program Files is refused because it holds Store apps. When false, the same folder
    // is offered without a refusal. For C:\, which holds both kinds, the refusal names the
    // services.
    bool store_apps_choosable;
    // Fields left out of an expected offer stand for no refusal, no preselection and no notes. A
    // bare file name has no folder at all, so no offer is expected.
    std::optional<FolderOffer> expected;
  };
  const std::vector<Case> cases{
      {"a drive root on the Windows drive",
       R"(C:\tool.exe)",
       "Tool",
       {},
       {},
       true,
       FolderOffer{R"(C:\)", "C:", "Holds Windows' services", false, std::nullopt, std::nullopt}},
      {"a drive root on another drive",
       R"(D:\tool.exe)",
       "Tool",
       {},
       {},
       true,
       FolderOffer{R"(D:\)", "D:"}},
      {"a versioned folder",
       local + R"(\app-1.0.9001\Chatter.exe)",
       "Chatter",
       {},
       {},
       true,
       FolderOffer{local, "Chatter", std::nullopt, true,
                   "Its folder keeps working when Chatter updates.", moves}},
      {"a versioned folder with others running",
       local + R"(\app-1.0.9001\Chatter.exe)",
       "Chatter",
       {},
       chatter_family,
       true,
       FolderOffer{local, "Chatter", std::nullopt, false,
                   "Also covers Chatter Helper and Updater, which are running.", moves}},
      {"one other running",
       R"(C:\Program Files\Vendor\app.exe)",
       "App",
       {},
       {{R"(C:\Program Files\Vendor\tray.exe)", "Tray"}},
       true,
       FolderOffer{R"(C:\Program Files\Vendor)", "Vendor", std::nullopt, false,
                   "Also covers Tray, which is running.", std::nullopt}},
      {"a 40-character hash",
       R"(C:\Program Files\Vendor\)" + hash40 + R"(\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(C:\Program Files\Vendor)", "Vendor", std::nullopt, true,
                   "Its folder keeps working when App updates.",
                   "App moves when it updates, so you may need to add it again."}},
      {"a 41-character hash",
       R"(C:\Program Files\Vendor\)" + hash40 + R"(8\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(C:\Program Files\Vendor\)" + hash40 + "8", hash40 + "8"}},
      {"not versions",
       R"(D:\Games\Foo\chrome 120.0.6099\x64\1.2\abc123\deadbe7\foo.exe)",
       "Foo",
       {},
       {},
       true,
       FolderOffer{R"(D:\Games\Foo\chrome 120.0.6099\x64\1.2\abc123)", "abc123", std::nullopt, true,
                   "Its folder keeps working when Foo updates.",
                   "Foo moves when it updates, so you may need to add it again."}},
      {"Program Files from 24H2 on",
       R"(C:\Program Files\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(C:\Program Files)", "Program Files", "Holds Microsoft Store apps", false,
                   std::nullopt, std::nullopt}},
      {"Program Files before 24H2",
       R"(C:\Program Files\app.exe)",
       "App",
       {},
       {},
       false,
       FolderOffer{R"(C:\Program Files)", "Program Files"}},
      {"a related helper widens",
       R"(C:\Program Files\Vendor\App\app.exe)",
       "App",
       {R"(C:\Program Files\Vendor\App\app.exe)", R"(C:\Program Files\Vendor\Helper\h.exe)"},
       {},
       true,
       FolderOffer{R"(C:\Program Files\Vendor)", "Vendor"}},
      {"another vendor's helper does not",
       R"(C:\Program Files\Vendor\App\app.exe)",
       "App",
       {R"(C:\Program Files\Other\h.exe)", R"(C:\Windows\System32\svchost.exe)"},
       {},
       true,
       FolderOffer{R"(C:\Program Files\Vendor\App)", "App"}},
      {"a helper at the base never widens above it",
       R"(C:\Program Files\Vendor\App\app.exe)",
       "App",
       {R"(C:\Program Files\Vendor)"},
       {},
       true,
       FolderOffer{R"(C:\Program Files\Vendor)", "Vendor"}},
      {"a bare file name", "tool.exe", "Tool", {}, {}, true, std::nullopt},
      // A share is a root: the base lies one level below it, whatever the share is named.
      {"a share named like a version",
       R"(\\fileserver\app-1.2.3\App\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(\\fileserver\app-1.2.3\App)", "App"}},
      {"a verbatim share named like a version",
       R"(\\?\UNC\fs\app-1.2.3\App\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(\\?\UNC\fs\app-1.2.3\App)", "App"}},
      {"a program at the top of a verbatim share",
       R"(\\?\unc\fs\tools\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(\\?\unc\fs\tools)", "tools"}},
      {"a server named like a hash",
       R"(\\deadbeef42\tools\app.exe)",
       "App",
       {},
       {},
       true,
       FolderOffer{R"(\\deadbeef42\tools)", "tools"}},
      {"a helper on the same share",
       R"(\\fs\share\Vendor\App\app.exe)",
       "App",
       {R"(\\fs\share\Vendor\Helper\h.exe)", R"(\\fs\share\h.exe)", R"(\\fs\other\Vendor\h.exe)"},
       {},
       true,
       FolderOffer{R"(\\fs\share\Vendor)", "Vendor"}},
  };
  // The label goes into the trace, since a failed comparison would not show which row it came
  // from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(offer(c.program, c.name, c.related, c.running, c.store_apps_choosable), c.expected);
  }
}

// Absent values are written as null rather than left out, and quotes and backslashes are escaped.
// The whole text is compared, so a change in member order fails too.
TEST(FolderOfferRecord, MembersInOrder) {
  std::string out;
  append_folder_offer(
      out, FolderOffer{R"(D:\)", "D:", std::nullopt, true, "Its \"folder\"", std::nullopt});
  EXPECT_EQ(
      out,
      R"({"path":"D:\\","name":"D:","refusal":null,"preselected":true,"whenFolder":"Its \"folder\"","whenApp":null})");
}

}  // namespace
}  // namespace pivane::core
