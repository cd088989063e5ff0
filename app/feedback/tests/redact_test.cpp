/*
 * Checks the redaction of profile folders, the PC name and the user name in text and in JSON. The
 * first two suites take one pass each, profile folders and then name replacement, and a third runs
 * redact_text with names set to show how the passes combine. The remaining tests cover where the
 * names come from, two environment variables, and how a JSON value is redacted in place. Text with
 * non-ASCII letters is spelled as UTF-8 bytes, since several rules depend on byte lengths.
 */
#include "app/feedback/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/rules/tests/store_fixture.hpp"

namespace pivane::feedback {
namespace {

// One row for the single-pass suites. The label serves just to identify a failing row.
struct RedactCase {
  const char* what;
  std::string text;
  std::string expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the label, instead of
// dumping the struct's bytes.
void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.what; }

// The profile pass alone.
class ProfilePass : public ::testing::TestWithParam<RedactCase> {};

TEST_P(ProfilePass, ReplacesProfileFolders) {
  // Empty names leave the name passes nothing to look for, so any change comes from the profile
  // pass.
  EXPECT_EQ(redact_text({}, GetParam().text), GetParam().expected);
}

// A match is a drive letter, a colon, Users in any case and a folder name. It is replaced as a
// whole, while the separator after it stays: D:\Users\someone\file gives %USERPROFILE%\file. The
// name runs up to a separator, a quote, a control character such as a tab or line break, or
// another character that file names can't hold; spaces belong to it. Public, Default and All Users
// are kept because they name no person. Without a letter before the colon, or with an empty name,
// the text stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProfilePass,
    ::testing::Values(
        RedactCase{"own profile", R"(C:\Users\owner\AppData\Local)",
                   R"(%USERPROFILE%\AppData\Local)"},
        RedactCase{"any profile, any drive", R"(D:\Users\someone\file)", R"(%USERPROFILE%\file)"},
        RedactCase{"any letter case", R"(open c:\USERS\Bob\x now)", R"(open %USERPROFILE%\x now)"},
        RedactCase{"public kept", R"(C:\Users\Public\Documents)", R"(C:\Users\Public\Documents)"},
        RedactCase{"public any case", R"(C:\users\PUBLIC\x)", R"(C:\users\PUBLIC\x)"},
        RedactCase{"default kept", R"(C:\Users\Default\NTUSER.DAT)",
                   R"(C:\Users\Default\NTUSER.DAT)"},
        RedactCase{"all users kept", R"(C:\Users\All Users\x)", R"(C:\Users\All Users\x)"},
        RedactCase{"all users at the end", R"(C:\Users\ALL USERS)", R"(C:\Users\ALL USERS)"},
        RedactCase{"at the very start", R"(:\Users\bob\x)", R"(:\Users\bob\x)"},
        RedactCase{"after a digit", R"(1:\Users\bob\x)", R"(1:\Users\bob\x)"},
        RedactCase{"after a space", R"(a :\Users\bob\x)", R"(a :\Users\bob\x)"},
        RedactCase{"long path prefix", R"(\\?\C:\Users\owner\x)", R"(\\?\%USERPROFILE%\x)"},
        RedactCase{"empty name", R"(C:\Users\)", R"(C:\Users\)"},
        RedactCase{"empty name before a quote", R"("C:\Users\")", R"("C:\Users\")"},
        RedactCase{"quote ends the name", R"("C:\Users\bob")", R"("%USERPROFILE%")"},
        RedactCase{"no folder after users", R"(C:\Users)", R"(C:\Users)"},
        RedactCase{"another word", R"(C:\Usersx\bob\x)", R"(C:\Usersx\bob\x)"},
        RedactCase{"spaces stay in the name", R"(C:\Users\John Smith\x)", R"(%USERPROFILE%\x)"},
        RedactCase{"name to the end", R"(home is C:\Users\bob)", R"(home is %USERPROFILE%)"},
        RedactCase{"non-ASCII name", "C:\\Users\\Jos\xC3\xA9\\x", R"(%USERPROFILE%\x)"},
        RedactCase{"two paths", R"(C:\Users\a\x;D:\Users\b\y)",
                   R"(%USERPROFILE%\x;%USERPROFILE%\y)"},
        // A profile path at the end of a line keeps the lines after it.
        RedactCase{"line feed ends the name", "opened C:\\Users\\bob\nnext C:\\Windows\\x",
                   "opened %USERPROFILE%\nnext C:\\Windows\\x"},
        RedactCase{"carriage return ends the name", "C:\\Users\\bob\r\nnext\\x",
                   "%USERPROFILE%\r\nnext\\x"},
        RedactCase{"tab ends the name", "C:\\Users\\bob\tsize 4\\5", "%USERPROFILE%\tsize 4\\5"},
        RedactCase{"forbidden characters end the name",
                   R"(<C:\Users\bob> C:\Users\eve|C:\Users\joe?*)",
                   R"(<%USERPROFILE%> %USERPROFILE%|%USERPROFILE%?*)"},
        RedactCase{"colon ends the name", R"(C:\Users\bob:D:\Users\eve\x)",
                   R"(%USERPROFILE%:%USERPROFILE%\x)"},
        RedactCase{"drive letter inside the name before", R"(C:\Users\bob:\Users\eve\x)",
                   R"(%USERPROFILE%%USERPROFILE%\x)"},
        // Forward slashes and the doubled backslashes of JSON-escaped paths in raw logs.
        RedactCase{"forward slashes", "C:/Users/owner/x", "%USERPROFILE%/x"},
        RedactCase{"escaped backslashes", R"({"path":"C:\\Users\\bob\\x.txt"})",
                   R"({"path":"%USERPROFILE%\\x.txt"})"},
        RedactCase{"escaped twice", R"(C:\\\\Users\\\\bob\\\\x)", R"(%USERPROFILE%\\\\x)"},
        RedactCase{"escaped public kept", R"("C:\\Users\\Public\\x")", R"("C:\\Users\\Public\\x")"},
        RedactCase{"mixed separators", R"(C:\Users/bob\x)", R"(%USERPROFILE%\x)"}));

class NamePass : public ::testing::TestWithParam<RedactCase> {};

TEST_P(NamePass, ReplacesWholeWordsOfTheUserName) {
  // The name is passed in lower case, so the rows with OWNER and Owner show that case is ignored
  // on the side of the text.
  EXPECT_EQ(replace_name_ignore_case(GetParam().text, "owner", "<user>"), GetParam().expected);
}

// A hit counts as a whole word when no letter or number of any script touches it. So a superscript
// two or an accented letter next to the name blocks the match, while an underscore, a hyphen or a
// guillemet doesn't. In "ownerowner owner" the first two touch each other and stay. Ignoring case
// works on lower-cased text whose offsets must fit the original; where lower-casing moves bytes,
// just the exact spelling is replaced, so OWNER is kept in those rows.
INSTANTIATE_TEST_SUITE_P(
    Texts, NamePass,
    ::testing::Values(
        RedactCase{"alone", "owner", "<user>"}, RedactCase{"upper case", "OWNER", "<user>"},
        RedactCase{"title case", "Owner signed in", "<user> signed in"},
        RedactCase{"longer word", "owners", "owners"},
        RedactCase{"inside a word", "coowner", "coowner"},
        RedactCase{"underscore", "owner_backup", "<user>_backup"},
        RedactCase{"dot", "owner.txt", "<user>.txt"}, RedactCase{"hyphen", "owner-pc", "<user>-pc"},
        RedactCase{"slashes", "C:/Users/owner/x", "C:/Users/<user>/x"},
        RedactCase{"angle brackets", "<owner>", "<<user>>"},
        RedactCase{"line breaks", "owner\nOwner\r\n", "<user>\n<user>\r\n"},
        RedactCase{"digit before", "2owner", "2owner"},
        RedactCase{"other number after", "owner\xC2\xB2", "owner\xC2\xB2"},
        RedactCase{"letter number after", "owner\xE2\x85\xA3", "owner\xE2\x85\xA3"},
        RedactCase{"Arabic-Indic digit before", "\xD9\xA3owner", "\xD9\xA3owner"},
        RedactCase{"accented letter before", "\xC3\xA9owner", "\xC3\xA9owner"},
        RedactCase{"non-ASCII punctuation", "\xC2\xABowner\xC2\xBB", "\xC2\xAB<user>\xC2\xBB"},
        RedactCase{"no overlap", "ownerowner owner", "ownerowner <user>"},
        // Lower-casing the text keeps no byte in place: only exact matches.
        RedactCase{"Kelvin sign in the text", "\xE2\x84\xAA owner OWNER",
                   "\xE2\x84\xAA <user> OWNER"},
        // Two dotted capitals grow by two bytes and a Kelvin sign shrinks by
        // two: the same length in all, yet every offset between them moves.
        RedactCase{"lengths that cancel out", "\xC4\xB0\xC4\xB0 owner \xE2\x84\xAA",
                   "\xC4\xB0\xC4\xB0 <user> \xE2\x84\xAA"},
        RedactCase{"lengths that cancel out, upper case", "\xC4\xB0\xC4\xB0 OWNER \xE2\x84\xAA",
                   "\xC4\xB0\xC4\xB0 OWNER \xE2\x84\xAA"}));

// Like RedactCase, but each row brings its own names; a name left out as nullopt is not looked
// for.
struct NamedCase {
  const char* what;
  RedactionNames names;
  std::string text;
  std::string expected;
};

// Needed again for this type, so that a failing row is shown by its label.
void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.what; }

class AllPasses : public ::testing::TestWithParam<NamedCase> {};

TEST_P(AllPasses, RunInOrder) {
  // The PC pass comes before the user pass. With user "name" and PC "box1", the text "box1 name"
  // first becomes "<PC name> name", and the user pass then also hits the word inside the
  // placeholder, giving "<PC <user>> <user>". When both names are equal, the PC placeholder wins
  // for the same reason.
  EXPECT_EQ(redact_text(GetParam().names, GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AllPasses,
    ::testing::Values(
        NamedCase{"pc then user",
                  {"alex", "DESKTOP-7Q2K9LM"},
                  R"(desktop-7q2k9lm\Alex on D:\Users\alex\x)",
                  R"(<PC name>\<user> on %USERPROFILE%\x)"},
        NamedCase{"forward-slash path",
                  {"alex", std::nullopt},
                  "C:/Users/alex/x by alex",
                  "%USERPROFILE%/x by <user>"},
        NamedCase{"pc name equal to the user name",
                  {"owner", "OWNER"},
                  "owner OWNER",
                  "<PC name> <PC name>"},
        NamedCase{
            "user pass sees the placeholder", {"name", "box1"}, "box1 name", "<PC <user>> <user>"},
        NamedCase{"three characters", {"abc", std::nullopt}, "abc ABC", "<user> <user>"},
        NamedCase{"dotted capital I in the name",
                  {"\xC4\xB0nci", std::nullopt},
                  "\xC4\xB0nci inci \xC4\xB0NC\xC4\xB0",
                  "<user> inci \xC4\xB0NC\xC4\xB0"},
        NamedCase{"Kelvin sign in the name",
                  {"\xE2\x84\xAA"
                   "ai",
                   std::nullopt},
                  "\xE2\x84\xAA"
                  "ai kai KAI",
                  "<user> kai KAI"},
        NamedCase{
            "Greek with final sigma",
            {"\xCE\x9D\xCE\x8A\xCE\x9A\xCE\x9F\xCE\xA3", std::nullopt},
            "\xCE\xBD\xCE\xAF\xCE\xBA\xCE\xBF\xCF\x82 \xCE\x9D\xCE\x8A\xCE\x9A\xCE\x9F\xCE\xA3",
            "<user> <user>"},
        NamedCase{"no names", {}, "owner DESKTOP", "owner DESKTOP"}));

TEST(LoadRedactionNames, TakesNamesLongerThanTwoCharacters) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // The length counts characters, not bytes: two accented letters are too short and three are
  // enough. Such short names are dropped, as is a value that isn't valid UTF-8. Spaces count, so "
  // al " passes with four characters.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"ab", std::nullopt},
      {"abc", "abc"},
      {"\xC3\xA9\xC3\xA9", std::nullopt},  // two characters in four bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"ab\xFF", std::nullopt},  // not valid Unicode
      {" al ", " al "},          // taken as it is, not trimmed
  };
  for (const auto& c : cases) {
    // A new environment for each row keeps an earlier value from standing in for an unset
    // variable.
    rules::testing::MapEnvironment env;
    if (c.value) {
      // Both variables get the same value, since one rule has to hold for both names.
      env.values["USERNAME"] = *c.value;
      env.values["COMPUTERNAME"] = *c.value;
    }
    const auto names = load_redaction_names(env);
    EXPECT_EQ(names.user_name, c.expected) << c.value.value_or("(unset)");
    EXPECT_EQ(names.pc_name, c.expected) << c.value.value_or("(unset)");
  }
}

TEST(LoadRedactionNames, ReadsEachVariable) {
  rules::testing::MapEnvironment env;
  // The two values differ here, so a mix-up of the variables would show. The table above can't
  // catch that, because it sets both alike.
  env.values["USERNAME"] = "alex";
  env.values["COMPUTERNAME"] = "DESKTOP-7Q2K9LM";
  EXPECT_EQ(load_redaction_names(env), (RedactionNames{"alex", "DESKTOP-7Q2K9LM"}));
}

TEST(RedactJsonValue, RedactsStringValuesOnly) {
  // Parsing turns each doubled backslash into a single one, so the redaction sees C:\Users\owner\x
  // and not the escaped form.
  auto value = json::Json::parse(R"({
    "C:\\Users\\owner": "C:\\Users\\owner\\x",
    "owner": 5,
    "list": ["owner", null, true, 1.5, {"deep": "OWNER on PC-1234"}],
    "empty": {}
  })");
  // Changes the value in place and goes down into arrays and nested objects. Names match in any
  // case: "OWNER on PC-1234" becomes "<user> on <PC name>".
  redact_json_value({"owner", "pc-1234"}, value);
  // Keys stay as they were, even one that equals the user name or holds a profile path. Numbers,
  // booleans, null and empty objects are untouched too.
  EXPECT_EQ(value, json::Json::parse(R"({
    "C:\\Users\\owner": "%USERPROFILE%\\x",
    "owner": 5,
    "list": ["<user>", null, true, 1.5, {"deep": "<user> on <PC name>"}],
    "empty": {}
  })"));
}

}  // namespace
}  // namespace pivane::feedback
