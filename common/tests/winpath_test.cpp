/*
 * Checks the path and case functions of winpath against tables of literal inputs and expected
 * results. The tests share no state and touch no files, so they run in any order. A table loop
 * puts its row into SCOPED_TRACE before the expectations, so a failure names the input that caused
 * it. Paths are mostly raw strings, which keep backslashes as typed. Rows with odd input (empty
 * text, bare roots, doubled separators, broken UTF-8) pin down results that callers may lean on.
 */
#include "common/winpath.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::winpath {
namespace {

// Turns an optional view into the optional string type of the expected columns. No value stays no
// value, so a missing parent or extension remains distinct from one that is present but empty.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(WinPath, DosDeviceNamesInAnyFolderWithAnyExtension) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"(C:\Other\NUL)", true},    {R"(C:\Other\nul.exe)", true}, {R"(C:\Other\Con.tar.gz)", true},
      {R"(C:\Other\AUX )", true},   {R"(C:\PRN)", true},           {R"(D:\a\b\com1.exe)", true},
      {R"(C:\x\LPT9)", true},       {"C:\\x\\COM\u00b9", true},    {R"(C:\x\COM0)", false},
      {R"(C:\x\COM10)", false},     {R"(C:\x\null.exe)", false},   {R"(C:\x\console.exe)", false},
      {R"(C:\NUL\app.exe)", false}, {R"(C:\x\app.nul)", false},    {R"(C:\)", false},
  };
  for (const auto& [path, device] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(names_dos_device(path), device);
  }
}

TEST(WinPath, Join) {
  struct Case {
    std::string_view base, name, want;
  };
  // Exactly one separator ends up between the parts. An existing one at the end of the base is
  // kept in its own style (C:/data/ stays with slashes), and those leading the name are dropped,
  // even two of them. An empty base adds no separator, so a relative name stays relative.
  const std::vector<Case> cases = {
      {R"(C:\Program Files)", "Pivane", R"(C:\Program Files\Pivane)"},
      {R"(C:\Program Files\)", "Pivane", R"(C:\Program Files\Pivane)"},
      {R"(C:\Program Files)", R"(\Pivane)", R"(C:\Program Files\Pivane)"},
      {R"(C:\Program Files\)", R"(\\Pivane)", R"(C:\Program Files\Pivane)"},
      {"C:/data/", "x.json", "C:/data/x.json"},
      {R"(C:\)", "Windows", R"(C:\Windows)"},
      {"", "rules.json", "rules.json"},
      {R"(C:\a)", R"(b\c.txt)", R"(C:\a\b\c.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.name));
    EXPECT_EQ(join(c.base, c.name), c.want);
  }
}

TEST(WinPath, RootAndAbsolute) {
  // A root is the drive, the colon and the separator as written. C:relative and \a have no root
  // here, since the first lacks the separator and the second lacks the drive.
  EXPECT_EQ(root(R"(C:\a\b)"), R"(C:\)");
  EXPECT_EQ(root("d:/x"), "d:/");
  EXPECT_EQ(root("C:relative"), "");
  EXPECT_EQ(root(R"(\a)"), "");
  EXPECT_TRUE(is_absolute(R"(C:\a)"));
  // A share path counts as absolute without a drive letter, whereas C:a does not despite having
  // one.
  EXPECT_TRUE(is_absolute(R"(\\server\share)"));
  EXPECT_FALSE(is_absolute(R"(a\b)"));
  EXPECT_FALSE(is_absolute("C:a"));
  EXPECT_FALSE(is_absolute(""));
}

TEST(WinPath, ParentAndFileName) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
    std::string_view file_name;
  };
  const std::vector<Case> cases = {
      {R"(C:\a\b.txt)", R"(C:\a)", "b.txt"},
      {R"(C:\a\b\)", R"(C:\a)", "b"},
      {R"(C:\a)", R"(C:\)", "a"},
      {R"(C:\)", std::nullopt, ""},
      {R"(C:\a\\b)", R"(C:\a)", "b"},
      {"C:/a/b", "C:/a", "b"},
      {R"(a\b)", "a", "b"},
      {"a", std::nullopt, "a"},
      {R"(\a)", R"(\)", "a"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(owned(parent(c.path)), c.parent);
    EXPECT_EQ(file_name(c.path), c.file_name);
  }
}

TEST(WinPath, ParentWalksUpToTheRoot) {
  std::vector<std::string> seen;
  std::optional<std::string_view> p = R"(C:\ProgramData\Pivane\rules.json)";
  while ((p = parent(*p))) seen.emplace_back(*p);
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"(C:\ProgramData\Pivane)", R"(C:\ProgramData)", R"(C:\)"}));
}

TEST(WinPath, Extension) {
  struct Case {
    std::string_view path;
    std::optional<std::string> ext;
  };
  // Only the last dot of the last component counts, so rules.json.tmp gives tmp. A dot that starts
  // the name does not begin an extension, and the letter case is returned as written.
  const std::vector<Case> cases = {
      {R"(C:\a\rules.json)", "json"},
      {R"(C:\a\rules.json.tmp)", "tmp"},
      {R"(C:\a\PIVANE.EXE)", "EXE"},
      {R"(C:\a\.profile)", std::nullopt},
      {R"(C:\a\noext)", std::nullopt},
      {R"(C:\dir.d\file)", std::nullopt},  // the dot is in a folder name
      {R"(C:\a\..)", std::nullopt},
      {R"(C:\)", std::nullopt},
      {R"(a\b.txt\)", "txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(owned(extension(c.path)), c.ext);
  }
}

TEST(WinPath, WithExtension) {
  struct Case {
    std::string_view path, ext, want;
  };
  // The new extension is given without its dot and may contain dots itself: rules.json with
  // json.tmp becomes rules.json.tmp. An empty one removes the dot as well. A name such as .profile
  // has no extension to replace, so bak is appended. A trailing separator is lost in the result.
  const std::vector<Case> cases = {
      {R"(a\rules.json)", "json.tmp", R"(a\rules.json.tmp)"},
      {R"(a\rules.json)", "bak", R"(a\rules.bak)"},
      {R"(a\rules)", "json", R"(a\rules.json)"},
      {R"(a\rules.json)", "", R"(a\rules)"},
      {R"(a\.profile)", "bak", R"(a\.profile.bak)"},
      {R"(C:\dir.d\file)", "txt", R"(C:\dir.d\file.txt)"},
      {R"(a\b.txt\)", "md", R"(a\b.md)"},
      {R"(C:\)", "txt", R"(C:\)"},  // a root has no name to extend
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + std::string(c.ext));
    EXPECT_EQ(with_extension(c.path, c.ext), c.want);
  }
}

TEST(WinPath, Components) {
  using V = std::vector<std::string_view>;
  // The drive comes out as C: without its separator, and empty pieces between or after separators
  // vanish.
  EXPECT_EQ(components(R"(C:\Program Files\Pivane\)"), (V{"C:", "Program Files", "Pivane"}));
  EXPECT_EQ(components(R"(a//b\\c)"), (V{"a", "b", "c"}));
  // The leading double separator leaves no trace, so components alone cannot tell a share path
  // from a relative one.
  EXPECT_EQ(components(R"(\\server\share\x)"), (V{"server", "share", "x"}));
  EXPECT_EQ(components(R"(\\\)"), V{});
  EXPECT_EQ(components(""), V{});
}

TEST(WinPath, CaseMapping) {
  struct Case {
    std::string_view text, upper, lower;
  };
  // One code point maps to one code point, and bytes that are not UTF-8 pass through while their
  // neighbours are still mapped. The literals are split after \xff because a hex escape takes in
  // all hex digits that follow, and b is one.
  const std::vector<Case> cases = {
      {"Program Files", "PROGRAM FILES", "program files"},
      {"Ünïcödé Ärger", "ÜNÏCÖDÉ ÄRGER", "ünïcödé ärger"},
      {"ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // simple mapping: no final sigma
      {"Straße", "STRAßE", "straße"},     // simple mapping keeps ß one code point
      {"Привет", "ПРИВЕТ", "привет"},
      {"日本語.txt", "日本語.TXT", "日本語.txt"},
      {"a\xff"
       "b",
       "A\xff"
       "B",
       "a\xff"
       "b"},  // stray byte kept
      {"x\xc3"
       "y",
       "X\xc3"
       "Y",
       "x\xc3"
       "y"},  // truncated sequence kept
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_upper(c.text), c.upper);
    EXPECT_EQ(to_lower(c.text), c.lower);
  }
}

TEST(WinPath, CaseInsensitiveComparison) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Equality follows the simple upper-case mapping: both small sigmas meet in Σ, but ß does not
  // become SS. Invalid bytes match only the same byte, so \xff and \xfe differ.
  const std::vector<Case> cases = {
      {R"(C:\Program Files)", R"(c:\PROGRAM FILES)", true},
      {"Ärger", "äRGER", true},
      {"σίσυφος", "ΣΊΣΥΦΟΣ", true},  // final sigma upper-cases to Σ too
      {"straße", "STRASSE", false},  // no full case folding
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    // The swapped call checks that the answer does not depend on the order of the arguments.
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
}

// This is a plain text prefix with no regard for folder boundaries: äb matches inside ÄBC. An
// empty prefix matches, and a prefix longer than the text does not.
TEST(WinPath, StartsWithCi) {
  EXPECT_TRUE(starts_with_ci(R"(C:\Program Files\Pivane)", R"(c:\program files)"));
  EXPECT_TRUE(starts_with_ci("ÄBC", "äb"));
  EXPECT_TRUE(starts_with_ci("abc", ""));
  EXPECT_FALSE(starts_with_ci("ab", "abc"));
  EXPECT_FALSE(starts_with_ci(R"(C:\Windows)", R"(D:\)"));
}

TEST(WinPath, IsWithinCi) {
  struct Case {
    std::string_view path, folder;
    bool within;
  };
  // A folder lies within itself, a trailing separator on either side makes no difference, and
  // slashes match backslashes. The match must end at a component boundary, which is what keeps
  // PivaneX out of Pivane.
  const std::vector<Case> cases = {
      {R"(C:\Program Files\Pivane\pivane.exe)", R"(c:\program files\pivane)", true},
      {R"(C:\Program Files\Pivane)", R"(C:\Program Files\Pivane)", true},
      {R"(C:\Program Files\Pivane\)", R"(C:\Program Files\Pivane)", true},
      {R"(C:\Program Files\Pivane)", R"(C:\Program Files\Pivane\)", true},
      {"C:/Program Files/Pivane/x", R"(C:\PROGRAM FILES\PIVANE)", true},
      {R"(C:\Program Files\PivaneX\x)", R"(C:\Program Files\Pivane)", false},  // not a boundary
      {R"(C:\Program Files)", R"(C:\Program Files\Pivane)", false},
      {R"(D:\Program Files\Pivane\x)", R"(C:\Program Files\Pivane)", false},
      {R"(C:\Users\Ärger\x)", R"(C:\users\äRGER)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.folder));
    EXPECT_EQ(is_within_ci(c.path, c.folder), c.within);
  }
}

}  // namespace
}  // namespace pivane::winpath
