/*
 * Checks how programs are named and versioned from their version resources, with the file name as
 * the fallback. Each test gets a fresh simulated machine of files and resources, and its counter
 * of resource loads shows whether an answer was read or came from the cache. The description
 * lookup feeds the display name, and the display name in turn feeds the name offered for a picked
 * path.
 */
#include "app/core/exe_metadata.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/file_fact_machine.hpp"

namespace pivane::core {
namespace {

class ExeMetadataTest : public ::testing::Test {
 protected:
  // The first list makes files, the JSON gives version resources, and the two differ on purpose:
  // myTool.exe has no resource, gone.exe has a resource but no file. In odd.exe the text is given
  // as UTF-16 units: 55296 is half of a surrogate pair, which can't be decoded, and the 0 in
  // Comments ends that text early. second.exe has its description under its second translation
  // only.
  testing::FileFactMachine machine{
      {R"(C:\Apps\notepad-copy.exe)", R"(C:\Apps\myTool.exe)", R"(C:\Apps\backup-tool.exe)",
       R"(C:\Apps\MSEdge.exe)", R"(C:\Apps\blank.exe)", R"(C:\Apps\second.exe)",
       R"(C:\Apps\odd.exe)", R"(C:\Apps\short.exe)", R"(C:\Apps\plain.exe)", R"(C:\Apps\.profile)",
       R"(C:\Apps\long.exe)"},
      R"([
        {"path": "C:\\Apps\\notepad-copy.exe", "translation": "040904b0",
         "strings": {"040904b0": {"FileDescription": "Notepad", "CompanyName": " Microsoft Corporation "}},
         "file_version": "10.0.26100.1"},
        {"path": "C:\\Apps\\blank.exe", "file_description": " \t\u3000 ", "file_version": "1.2"},
        {"path": "C:\\Apps\\second.exe", "translations": ["041104b0", "040904b0"],
         "strings": {"040904b0": {"FileDescription": "Second Program"}, "041104b0": {"CompanyName": "Contoso"}}},
        {"path": "C:\\Apps\\odd.exe", "strings": {"040904b0": {"FileDescription": {"utf16": [72, 55296, 105]},
                                                               "Comments": {"utf16": [65, 66, 0, 67]}}}},
        {"path": "C:\\Apps\\short.exe", "translations": ["040904b0"]},
        {"path": "C:\\Apps\\gone.exe", "file_description": "Gone", "file_version": "1.0.0.0"},
        {"path": "C:\\Apps\\long.exe", "file_description": "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"}
      ])"};
  // Declared after machine because it is bound to one of machine's members, and members are
  // initialized in the order of their declaration.
  ExeFacts& facts = machine.facts;
};

TEST_F(ExeMetadataTest, DisplayNamesComeFromTheDescriptionElseTheFileName) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Without a description, the last extension is removed, the first letter is raised and a space
  // goes before each later capital. So myTool becomes "My Tool" and MSEdge becomes "M S Edge",
  // with no care for abbreviations. Hyphens, underscores and inner dots stay, and the dot that
  // begins .profile does not start an extension. A path with no file name gives an empty name.
  const Case cases[] = {
      {R"(C:\Apps\notepad-copy.exe)", "Notepad"},
      {"  C:\\Apps\\notepad-copy.exe\t", "Notepad"},
      {R"(C:\Apps\myTool.exe)", "My Tool"},  // no version resource
      {R"(C:\Apps\backup-tool.exe)", "Backup-tool"},
      {R"(C:\Apps\MSEdge.exe)", "M S Edge"},
      {R"(C:\Apps\blank.exe)", "Blank"},    // a description of white space is missing
      {R"(C:\Apps\second.exe)", "Second"},  // only the first translation counts
      {R"(C:\Apps\odd.exe)", "H\uFFFDi"},
      {R"(C:\Apps\.profile)", ".profile"},
      {R"(C:\Apps\gone.exe)", "Gone"},  // facts, but no file: the file name
      {R"(C:\Apps\x_y.v2.exe)", "X_y.v2"},
      {R"(C:\Apps\élanVital.exe)", "Élan Vital"},
      {R"(C:\Apps\ßeta.exe)", "Seta"},  // the first letter of "SS"
      {R"(C:\Apps\fooÄbarΣ.exe)", "Foo Äbar Σ"},
      {R"(D:\Tools\myTool)", "My Tool"},
      {"myTool.exe", "My Tool"},
      {"C:myTool.exe", "My Tool"},
      {R"(C:\)", ""},
      {R"(C:\Apps\..)", ""},
      {"C:\\Apps\\\xff.exe", ""},  // a stem that is not valid Unicode
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(facts.derive_exe_display_name(c.path), c.name);
  }
}

// Unlike the display name, this lookup has no fallback: a value that is absent, blank or outside
// the first translation gives nothing. second.exe shows both sides, since its first translation
// holds the company but not the description.
TEST_F(ExeMetadataTest, DescriptionsAreTheFirstTranslationsTrimmedValue) {
  struct Case {
    const char* path;
    const char* value_name;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"(C:\Apps\notepad-copy.exe)", "FileDescription", "Notepad"},
      {R"(c:\apps\NOTEPAD-COPY.EXE)", "FileDescription", "Notepad"},
      {R"(C:\Apps\notepad-copy.exe)", "CompanyName", "Microsoft Corporation"},
      {R"(C:\Apps\notepad-copy.exe)", "ProductName", std::nullopt},
      {R"(C:\Apps\blank.exe)", "FileDescription", std::nullopt},
      {R"(C:\Apps\second.exe)", "FileDescription", std::nullopt},
      {R"(C:\Apps\second.exe)", "CompanyName", "Contoso"},
      {R"(C:\Apps\odd.exe)", "FileDescription", "H\uFFFDi"},
      {R"(C:\Apps\odd.exe)", "Comments", "AB"},  // up to the first NUL
      {R"(C:\Apps\short.exe)", "FileDescription", std::nullopt},
      {R"(C:\Apps\myTool.exe)", "FileDescription", std::nullopt},
      {R"(C:\Apps\gone.exe)", "FileDescription", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(facts.read_exe_file_description(c.path, c.value_name), c.text);
  }
}

TEST_F(ExeMetadataTest, VersionsShowMajorMinorAndBuild) {
  struct Case {
    const char* path;
    std::optional<std::string> version;
  };
  // The fourth part is dropped, so 10.0.26100.1 gives 10.0.26100, and a part that was not given
  // counts as zero, so 1.2 gives 1.2.0.
  const Case cases[] = {
      {R"(C:\Apps\notepad-copy.exe)", "10.0.26100"}, {R"(C:\Apps\blank.exe)", "1.2.0"},
      {R"(C:\Apps\second.exe)", std::nullopt},  // a resource without fixed information
      {R"(C:\Apps\myTool.exe)", std::nullopt},       {R"(C:\Apps\gone.exe)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(facts.read_exe_file_version(c.path), c.version);
  }
}

// Besides plain relative paths this covers a path with a root but no drive and one with a drive
// but no root. Both depend on the current drive or folder, so neither names a fixed file.
TEST_F(ExeMetadataTest, RelativePathsAreNotLookedUp) {
  // The sim root's C:\Apps holds these files, so a lookup would find them.
  for (const char* path : {R"(Apps\notepad-copy.exe)", "notepad-copy.exe",
                           R"(\Apps\notepad-copy.exe)", R"(C:Apps\notepad-copy.exe)"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(facts.read_exe_file_description(path, "FileDescription"), std::nullopt);
    EXPECT_EQ(facts.read_exe_file_version(path), std::nullopt);
    EXPECT_EQ(facts.load_version_info(path), nullptr);
  }
  // A load that finds no resource is counted as well, as the cache test below shows with
  // myTool.exe. Zero therefore means that the paths were turned away before any lookup.
  EXPECT_EQ(machine.versions.loads, 0);
}

TEST_F(ExeMetadataTest, DescriptionsAreCachedByTheExactPathText) {
  const std::string path = R"(C:\Apps\notepad-copy.exe)";
  EXPECT_EQ(facts.read_file_description_cached(path), "Notepad");
  EXPECT_EQ(machine.versions.loads, 1);
  // A replaced file keeps its first answer for the life of the process.
  machine.write(path, "another program\n");
  // Removes the version resources from the machine, so an answer of "Notepad" from here on can
  // only come from the cache.
  platform::sim::testing::edit_machine(machine.sim.root(),
                                       [](json::Json& m) { m["files"] = json::Json::array(); });
  EXPECT_EQ(facts.read_file_description_cached(path), "Notepad");
  // The display name goes through the same cache, which is why the count stays at one.
  EXPECT_EQ(facts.derive_exe_display_name(path), "Notepad");
  EXPECT_EQ(machine.versions.loads, 1);
  // Another spelling of the same file is another entry, read afresh.
  EXPECT_EQ(facts.read_file_description_cached(R"(c:\apps\notepad-copy.exe)"), std::nullopt);
  EXPECT_EQ(machine.versions.loads, 2);
  // A missing description is kept too.
  EXPECT_EQ(facts.read_file_description_cached(R"(C:\Apps\myTool.exe)"), std::nullopt);
  EXPECT_EQ(facts.read_file_description_cached(R"(C:\Apps\myTool.exe)"), std::nullopt);
  EXPECT_EQ(facts.derive_exe_display_name(R"(C:\Apps\myTool.exe)"), "My Tool");
  // Two reads and a display name for myTool.exe add a single load, 2 + 1 = 3, so the absence of a
  // description is remembered like a value.
  EXPECT_EQ(machine.versions.loads, 3);
}

// For a folder the name is the last part of the path as written, after white space and trailing
// separators of either kind are removed; no description is read and no extension is cut. That is
// why notepad-copy.exe keeps its name as a folder but becomes "Notepad" as an app. A drive root
// has no such part and gives an empty name, and an invalid byte becomes U+FFFD here, where the
// display name would be empty.
TEST_F(ExeMetadataTest, PickedPathsAreNamedByTheirKind) {
  struct Case {
    std::string path;
    const char* kind;
    std::string name;
  };
  const Case cases[] = {
      {R"(D:\Games\)", "folderPath", "Games"},
      {R"(C:\)", "folderPath", ""},
      {"C:", "folderPath", ""},
      {"  C:\\Users\\alex\\My Projects\\//  ", "folderPath", "My Projects"},
      {R"(C:\Apps\notepad-copy.exe)", "folderPath", "notepad-copy.exe"},
      {"C:\\Apps\\\xff", "folderPath", "\uFFFD"},
      {"", "folderPath", ""},
      {R"(C:\Apps\notepad-copy.exe)", "appPath", "Notepad"},
      {R"(C:\Apps\myTool.exe)", "appPath", "My Tool"},
      {R"(C:\Apps\backup-tool.exe)", "service", "Backup-tool"},
      {R"(C:\Apps\MSEdge.exe)", "packagedApp", "M S Edge"},
      // A description past the name bound is cut to it, so addGroup takes the name offered.
      {R"(C:\Apps\long.exe)", "appPath", std::string(256, 'D')},
  };
  for (const auto& c : cases) {
    // The kind is part of the trace because the same path appears under two kinds with different
    // names.
    SCOPED_TRACE(c.path + " " + c.kind);
    EXPECT_EQ(derive_picked_path_name(facts, c.path, c.kind), c.name);
  }
}

}  // namespace
}  // namespace pivane::core
