/*
 * These tests pin how remembered adapter names are parsed from JSON, written back, loaded from
 * disk, refreshed from a network snapshot and saved. Parsing, text, lookup and refresh work on
 * values in memory, while loading and saving go through the files, environment and clock that the
 * fixture supplies. The life of a registry runs load, refresh, save: loading sets aside a copy of
 * a file it cannot use, refreshing edits the registry in place and returns whether something
 * counts as changed, and saving replaces the file. The last test follows that order through to the
 * rules upgrade, which depends on the copy left by loading.
 */
#include "common/interface_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include "common/rules/tests/store_fixture.hpp"
#include "common/rules/upgrade.hpp"

namespace pivane {

// Failures show the registry as the file would hold it.
void PrintTo(const InterfaceRegistry& r, std::ostream* os) {
  *os << "\n" << interface_registry_text(r);
}

namespace {

namespace fs = std::filesystem;
using rules::testing::RulesStoreTest;

// The tests compare whole log lines, so this target has to match the one the registry logs under,
// character for character.
constexpr const char* kInterfaceRegistryTestLog = "pivane_common::interface_registry";
constexpr const char* kPath = R"(C:\ProgramData\Pivane\interfaces.json)";
// The suffix after "bad-" is the fixture clock's date and time to the second. Moving the fixture's
// starting time breaks this constant and each literal file name below that repeats the suffix.
constexpr const char* kBad = R"(C:\ProgramData\Pivane\interfaces.json.bad-20261215-193645)";
constexpr const char* kV1 = R"(C:\ProgramData\Pivane\interfaces.json.v1)";
// Times are counted in steps of 100 ns: 60 seconds is 600,000,000 steps, and an hour is
// 36,000,000,000, which no longer fits in 32 bits.
constexpr std::uint64_t kMinute = 600'000'000ULL;
constexpr std::uint64_t kHour = 60 * kMinute;

// In byte order this key comes before kWifi, because '6' sorts before '9'. The saved text expected
// further down relies on that order.
constexpr const char* kEthernet = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
constexpr const char* kWifi = "{9D3F5A1B-7C2E-4B6D-8E0F-2A4C6E8B0D1F}";

// The defaults equal what the parser fills in for absent members, no custom name and a time of 0,
// so rec("Wi-Fi") describes a record that was read with just its observed name.
InterfaceRecord rec(std::string name, std::optional<std::string> custom = std::nullopt,
                    std::uint64_t seen = 0) {
  return InterfaceRecord{std::move(name), std::move(custom), seen};
}

// The version has to be given here because a default-built InterfaceRegistry holds 2, while a file
// that omits the version reads as 0.
InterfaceRegistry registry(std::uint32_t version,
                           std::map<std::string, InterfaceRecord> interfaces = {}) {
  return InterfaceRegistry{version, std::move(interfaces)};
}

// Pairs become interfaces in the order given, with empty and repeated GUIDs passed through, so a
// test can feed in adapters that a refresh has to skip. Fields other than the GUID and the name
// keep their defaults.
network::NetworkSnapshot adapters(std::vector<std::pair<std::string, std::string>> guid_and_name) {
  network::NetworkSnapshot s;
  for (auto& [guid, name] : guid_and_name) {
    network::InterfaceInfo i;
    i.adapter.guid = guid;
    i.adapter.name = name;
    s.interfaces.push_back(i);
  }
  return s;
}

// Zero-padded so that byte order is numeric order.
std::string guid(int n) { return fmt::format("{{00000000-0000-0000-0000-{:012}}}", n); }

// Adds to the rules store fixture what loading, refreshing and saving need. GoogleTest builds a
// new fixture for each test, so files and logs do not carry over between tests, but they do
// between the cases of a loop inside one test. Such loops have to reset both themselves.
class InterfaceRegistryTest : public RulesStoreTest {
 protected:
  RegistryFiles reg() { return RegistryFiles{files, env, clock}; }
  // Installs an empty capture in place of the old one, so a loop can expect exactly the lines of
  // its own case. The "info" level is needed because a schema mismatch is logged as INFO and an
  // unreadable file as WARN.
  void fresh_log() {
    capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
  }
  // Sorted because directory iteration has no fixed order. The data folder must exist, or the
  // iterator throws.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data("")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Read from the clock once, when the fixture is built. The base class is constructed first, so
  // its clock is ready by then. Refresh tests pass t0 plus an offset as "now" and leave the clock
  // itself alone.
  FileTime t0 = clock.now();
};

// ---------------------------------------------------------------------------------------
// Reading the text.

TEST(InterfaceRegistryParse, ReadsObjectsAndArraysWithTheirDefaults) {
  struct Case {
    std::string text;
    InterfaceRegistry expected;
  };
  // Each expected value is a complete registry, so a default that is missing or wrong shows up as
  // well as a wrong value. An empty object gives version 0 and not 2, which is how loading can
  // tell a file without a version from a current one.
  const Case cases[] = {
      {R"({"version": 2, "interfaces": {}})", registry(2)},
      {"{}", registry(0)},
      {R"({"interfaces": {"{G}": {"observed_name": "Wi-Fi"}}})",
       registry(0, {{"{G}", rec("Wi-Fi")}})},
      {R"({"version": 2, "interfaces": {"{G}": {"observed_name": "Wi-Fi", "custom_name": null}}})",
       registry(2, {{"{G}", rec("Wi-Fi")}})},
      // Keys in any order; unknown keys skipped whatever their value; case matters.
      {R"({"extra": {"a": [1, {"b": null}], "c": "d"}, "Version": 9, "interfaces": {"{G}": {"last_seen_100ns": 5,
          "note": [true, 2.5], "custom_name": "Home", "Observed_Name": 1, "observed_name": "Wi-Fi"}}, "version": 2})",
       registry(2, {{"{G}", rec("Wi-Fi", "Home", 5)}})},
      // The array forms, in written order; missing elements with a default take it.
      {R"([2, {"{G}": ["Wi-Fi", null, 7], "{H}": ["Eth", "Desk"]}])",
       registry(2, {{"{G}", rec("Wi-Fi", std::nullopt, 7)}, {"{H}", rec("Eth", "Desk")}})},
      {"[2]", registry(2)},
      {"[]", registry(0)},
      // A LUID in decimal is just another text key.
      {R"({"version": 2, "interfaces": {"1688849877041152": {"observed_name": "Ethernet"}}})",
       registry(2, {{"1688849877041152", rec("Ethernet")}})},
      // Of two equal keys the later wins, compared after escapes are decoded, case included.
      {R"({"version": 2, "interfaces": {"{A}": {"observed_name": "first"}, "{a}": {"observed_name": "lower"},
          "{\u0041}": {"observed_name": "second"}}})",
       registry(2, {{"{A}", rec("second")}, {"{a}", rec("lower")}})},
      {R"({"version": 4294967295, "interfaces": {"{G}": {"observed_name": "", "last_seen_100ns": 18446744073709551615}}})",
       registry(4294967295u, {{"{G}", rec("", std::nullopt, 18446744073709551615ULL)}})},
      {"{\"version\": 2}\r\n \t\n", registry(2)},
  };
  // SCOPED_TRACE adds the input text to a failure. The ASSERT guards the dereference after it, and
  // ends the whole test at the first text that does not parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_interface_registry(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(InterfaceRegistryParse, FaultsCarryTheirTextAndPosition) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // Columns count from 1 and usually name the last character read. In {"version": -1} the minus
  // sign is column 13 and the digit 14, so the fault says 14. A missing field is noticed at the
  // record's closing brace, column 58 in the first case. An array where a map belongs is reported
  // before its bracket is consumed: the bracket is column 30 and the fault says 29.
  const Case cases[] = {
      {R"({"version": 2, "interfaces": {"{G}": {"custom_name": null}}})",
       "missing field `observed_name` at line 1 column 58"},
      {"{\n  \"version\": 2,\n  \"interfaces\": {\n    \"{G}\": {\n      \"last_seen_100ns\": 1\n  "
       "  }\n  }\n}",
       "missing field `observed_name` at line 6 column 5"},
      {R"({"interfaces": {"{G}": {"observed_name": "a", "observed_name": "b"}}})",
       "duplicate field `observed_name` at line 1 column 61"},
      {R"({"version": 2, "interfaces": {}, "version": 2})",
       "duplicate field `version` at line 1 column 42"},
      {R"({"interfaces": {}, "interfaces": {}})",
       "duplicate field `interfaces` at line 1 column 31"},
      {R"({"version": 2, "interfaces": []})",
       "invalid type: sequence, expected a map at line 1 column 29"},
      {R"({"version": 2, "interfaces": null})",
       "invalid type: null, expected a map at line 1 column 33"},
      {R"({"interfaces": {"{G}": 5}})",
       "invalid type: integer `5`, expected struct InterfaceRecord at line 1 column 24"},
      {R"("interfaces")",
       "invalid type: string \"interfaces\", expected struct InterfaceRegistry at line 1 column "
       "12"},
      {R"({"interfaces": {"{G}": ["Wi-Fi"]}})",
       "invalid length 1, expected struct InterfaceRecord with 3 elements at line 1 column 32"},
      {R"({"interfaces": {"{G}": ["Wi-Fi", null, 1, 2]}})",
       "trailing characters at line 1 column 43"},
      {R"({"version": 2.0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 15"},
      {R"({"version": 2e0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 15"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": "2"})", "invalid type: string \"2\", expected u32 at line 1 column 15"},
      {R"({"interfaces": {"{G}": {"observed_name": "a", "last_seen_100ns": -1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 67"},
      {R"({"interfaces": {"{G}": {"observed_name": 5}}})",
       "invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"interfaces": {"{G}": {"observed_name": "a", "custom_name": true}}})",
       "invalid type: boolean `true`, expected a string at line 1 column 65"},
      {R"({"interfaces": {12: {}}})", "key must be a string at line 1 column 17"},
      {R"({"version": 2} x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_interface_registry(c.text);
    ASSERT_FALSE(r);
    // The whole message is compared because loading puts it word for word into its warning, where
    // the log tests below expect it again.
    EXPECT_EQ(r.error().message(), c.fault);
  }
}

TEST(InterfaceRegistryParse, AnIntegerBeyondSixtyFourBitsIsAFloatingPointNumber) {
  // Only the kind is pinned here: the digits follow the shared float formatting.
  auto r = parse_interface_registry(
      R"({"interfaces": {"{G}": {"observed_name": "a", "last_seen_100ns": 18446744073709551616}}})");
  // The number is 2^64, one more than a u64 can hold. It is refused and not wrapped to 0, which
  // would have made the record look as if it had no time at all.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid type: floating point `"))
      << r.error().message();
  // The 20 digits fill columns 66 to 85, so the position is again that of the last digit.
  EXPECT_TRUE(r.error().message().ends_with("`, expected u64 at line 1 column 85"))
      << r.error().message();
}

// ---------------------------------------------------------------------------------------
// The saved text.

TEST(InterfaceRegistryText, MembersInByteOrderRecordKeysInOrderAndNoFinalLineBreak) {
  // The map compares keys as unsigned bytes. After the shared '{' come '0' (0x30), 'A' (0x41) and
  // 'a' (0x61), and the key starting with 0xC3 follows them all because '{' is 0x7B. The odd names
  // cover escaping: quotes, backslash, tab and the control byte are escaped, while the slash and
  // the UTF-8 letters are written as they are.
  const auto r =
      registry(2, {
                      {"{a}", rec("lower case", std::nullopt, 3)},
                      {"\xC3\xA9", rec("caf\xC3\xA9", "Caf\xC3\xA9 net", 4)},
                      {"{A}", rec("Say \"hi\"\\ \t\x01/", std::nullopt, 18446744073709551615ULL)},
                      {"{0}", rec("", "", 0)},
                  });
  EXPECT_EQ(interface_registry_text(r),
            "{\n"
            "  \"version\": 2,\n"
            "  \"interfaces\": {\n"
            "    \"{0}\": {\n"
            "      \"observed_name\": \"\",\n"
            "      \"custom_name\": \"\",\n"
            "      \"last_seen_100ns\": 0\n"
            "    },\n"
            "    \"{A}\": {\n"
            "      \"observed_name\": \"Say \\\"hi\\\"\\\\ \\t\\u0001/\",\n"
            "      \"custom_name\": null,\n"
            "      \"last_seen_100ns\": 18446744073709551615\n"
            "    },\n"
            "    \"{a}\": {\n"
            "      \"observed_name\": \"lower case\",\n"
            "      \"custom_name\": null,\n"
            "      \"last_seen_100ns\": 3\n"
            "    },\n"
            "    \"\xC3\xA9\": {\n"
            "      \"observed_name\": \"caf\xC3\xA9\",\n"
            "      \"custom_name\": \"Caf\xC3\xA9 net\",\n"
            "      \"last_seen_100ns\": 4\n"
            "    }\n"
            "  }\n"
            "}");
  // Reading the text back must give an equal registry. That also keeps an empty custom name apart
  // from none: one is saved as "" and the other as null.
  EXPECT_EQ(parse_interface_registry(interface_registry_text(r)).value(), r);
}

TEST(InterfaceRegistryNames, TheCustomNameWinsOverTheObservedOneAndAnUnknownAdapterHasNone) {
  // This local variable hides the registry() helper for the rest of the test.
  InterfaceRegistry registry;
  // Without a custom name the lookup falls back to the observed one. Since keys are matched
  // exactly, "{a}" below does not find this entry.
  registry.interfaces["{A}"] = {.observed_name = "Ethernet"};
  registry.interfaces["{B}"] = {.observed_name = "Wi-Fi", .custom_name = "Home"};
  EXPECT_EQ(remembered_interface_name(registry, "{A}"), "Ethernet");
  EXPECT_EQ(remembered_interface_name(registry, "{B}"), "Home");
  EXPECT_EQ(remembered_interface_name(registry, "{a}"), std::nullopt);  // keys are exact
  EXPECT_EQ(remembered_interface_name(registry, "{C}"), std::nullopt);
}

TEST(InterfaceRegistryText, EmptyMapAndTheHeldVersion) {
  struct Case {
    InterfaceRegistry registry;
    std::string text;
  };
  // The writer puts out the version the registry holds and does not raise it to the current one. A
  // registry built with 0 or 7 is saved as such, and loading that file would then forget its
  // names.
  const Case cases[] = {
      {InterfaceRegistry{}, "{\n  \"version\": 2,\n  \"interfaces\": {}\n}"},
      {registry(0), "{\n  \"version\": 0,\n  \"interfaces\": {}\n}"},
      {registry(7, {{"{G}", rec("Wi-Fi")}}),
       "{\n  \"version\": 7,\n  \"interfaces\": {\n    \"{G}\": {\n      \"observed_name\": "
       "\"Wi-Fi\",\n"
       "      \"custom_name\": null,\n      \"last_seen_100ns\": 0\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_registry_text(c.registry), c.text);
  }
}

// ---------------------------------------------------------------------------------------
// Loading.

TEST_F(InterfaceRegistryTest, NoFileStartsEmptyAndSilentlyThenARefreshRecordsBoth) {
  // A missing file is the normal first start: the result equals a default-built registry and not a
  // line is logged, unlike a file that exists but cannot be used.
  InterfaceRegistry r = load_interface_registry(reg());
  EXPECT_EQ(r, InterfaceRegistry{});
  EXPECT_EQ(r.version, 2u);
  EXPECT_TRUE(logs().empty());
  EXPECT_FALSE(fs::exists(data("")));  // loading creates nothing

  // Both adapters are new, so the refresh reports a change and stamps them with the time passed
  // in.
  EXPECT_TRUE(
      refresh_interface_registry(r, adapters({{kEthernet, "Ethernet"}, {kWifi, "Wi-Fi"}}), t0));
  EXPECT_EQ(r, registry(2, {{kEthernet, rec("Ethernet", std::nullopt, t0)},
                            {kWifi, rec("Wi-Fi", std::nullopt, t0)}}));
}

TEST_F(InterfaceRegistryTest, ACurrentFileIsReturnedAsReadAndLeftAlone) {
  // The text is compact, has its version last and holds an unknown member "x". Rewriting it in the
  // saved form would change its bytes, so the comparison below proves that loading did not save.
  const std::string compact =
      R"({"interfaces":{"{G}":{"observed_name":"Wi-Fi","custom_name":"Home","last_seen_100ns":42,"x":1}},"version":2})";
  put("interfaces.json", compact);
  EXPECT_EQ(load_interface_registry(reg()), registry(2, {{"{G}", rec("Wi-Fi", "Home", 42)}}));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(read("interfaces.json"), compact);
  EXPECT_EQ(folder(), std::vector<std::string>{"interfaces.json"});
}

TEST_F(InterfaceRegistryTest, UnusableFilesAreForgottenButKept) {
  struct Case {
    std::string content;
    std::string log;
    std::string copy;  // the name it is kept under
  };
  // A file that cannot be decoded or parsed gets this warning with the parser's own message in the
  // middle. One that names another version gets the INFO line built further down instead.
  const std::string warn =
      fmt::format("WARN {}: Could not read {}: ", kInterfaceRegistryTestLog, kPath);
  const std::string bad_tail =
      fmt::format(". Starting with no remembered names. The old file is kept as {}.", kBad);
  const std::string schema =
      fmt::format("INFO {}: interfaces.json is schema ", kInterfaceRegistryTestLog);
  const std::string bad_kept = fmt::format(" The old file is kept as {}.", kBad);
  // The version decides the name of the copy. Version 1 goes to the fixed name ending in .v1,
  // where the rules upgrade looks for it. Unreadable text, a missing version (read as 0) and a
  // newer version 3 go to the name with the time in it. The byte 0xE9 is an accented letter in
  // Latin-1 but is not valid UTF-8 before a quote.
  const Case cases[] = {
      {"{", warn + "EOF while parsing an object at line 1 column 1" + bad_tail,
       "interfaces.json.bad-20261215-193645"},
      {"{\"version\": 2, \"interfaces\": {\"{G}\": {\"observed_name\": \"caf\xE9\"}}}",
       warn + "stream did not contain valid UTF-8" + bad_tail,
       "interfaces.json.bad-20261215-193645"},
      {R"({"version": 2, "interfaces": {"{G}": {"custom_name": "Home"}}})",
       warn + "missing field `observed_name` at line 1 column 60" + bad_tail,
       "interfaces.json.bad-20261215-193645"},
      {R"({"version": 2, "interfaces": []})",
       warn + "invalid type: sequence, expected a map at line 1 column 29" + bad_tail,
       "interfaces.json.bad-20261215-193645"},
      {R"({"version": 1, "interfaces": {"99": {"observed_name": "Old VPN"}}})",
       schema +
           "v1 (current is v2) - forgetting remembered interface names. The old file is kept as " +
           kV1 + ".",
       "interfaces.json.v1"},
      {R"({"interfaces": {"{G}": {"observed_name": "Wi-Fi"}}})",
       schema + "v0 (current is v2) - forgetting remembered interface names." + bad_kept,
       "interfaces.json.bad-20261215-193645"},
      {R"({"version": 3, "interfaces": {}, "from": "a newer build"})",
       schema + "v3 (current is v2) - forgetting remembered interface names." + bad_kept,
       "interfaces.json.bad-20261215-193645"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The folder has to be emptied for each case. The clock stands still, so a copy left by the
    // case before would hold the same name and push this one to the name ending in -2.
    fs::remove_all(data(""));
    fresh_log();
    put("interfaces.json", c.content);
    EXPECT_EQ(load_interface_registry(reg()), InterfaceRegistry{});
    // Comparing the full list also proves that one load logs one line, with the reason and the
    // place of the copy together.
    EXPECT_EQ(logs(), std::vector<std::string>{c.log});
    // The file itself waits for the next save; the copy is beside it.
    EXPECT_EQ(read("interfaces.json"), c.content);
    EXPECT_EQ(read(c.copy), c.content);
    // The plain name sorts first because it is a prefix of the copy's name. A stray temporary file
    // or a second copy would fail here.
    EXPECT_EQ(folder(), (std::vector<std::string>{"interfaces.json", c.copy}));
  }
}

TEST_F(InterfaceRegistryTest, ASchemaOneFileWhoseRecordsDoNotReadIsStillKeptForTheUpgrade) {
  // The record lacks observed_name, which is a parse fault in a current file. The version has to
  // count for more than that fault: the copy must go to the .v1 name, as the upgrade would not
  // find it under a .bad one.
  const std::string old =
      R"({"version": 1, "interfaces": {"99": {"name": "no observed name here"}}})";
  put("interfaces.json", old);
  EXPECT_EQ(load_interface_registry(reg()), InterfaceRegistry{});
  EXPECT_EQ(read("interfaces.json.v1"), old);
  EXPECT_FALSE(std::filesystem::exists(data("interfaces.json.bad-20261215-193645")));
}

TEST_F(InterfaceRegistryTest, CopiesInTheSameSecondTakeTheNextNumber) {
  // Two texts that do not parse and one with the wrong version share the same series of names. The
  // first copy has no number, the next ends in -2 and the third in -3.
  const std::string contents[] = {"first {", R"({"version": 0})", "third ["};
  for (const auto& text : contents) {
    put("interfaces.json", text);
    EXPECT_EQ(load_interface_registry(reg()), InterfaceRegistry{});
  }
  // Reading all three back proves that a later copy did not overwrite an earlier one.
  EXPECT_EQ(read("interfaces.json.bad-20261215-193645"), "first {");
  EXPECT_EQ(read("interfaces.json.bad-20261215-193645-2"), R"({"version": 0})");
  EXPECT_EQ(read("interfaces.json.bad-20261215-193645-3"), "third [");
  auto lines = logs();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with(fmt::format(" The old file is kept as {}-2.", kBad))) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(fmt::format(" The old file is kept as {}-3.", kBad))) << lines[2];
}

TEST_F(InterfaceRegistryTest, AFileThatCannotBeReadIsLeftAlone) {
  // A folder of this name exists but cannot be read as a file, which stands for any failure to
  // read other than a missing file. The child folder would show it if the load had cleared the
  // place.
  fs::create_directories(data("interfaces.json") / "keep");  // a folder where the file should be
  EXPECT_EQ(load_interface_registry(reg()), InterfaceRegistry{});
  // The line ends without naming a kept file, since there were no bytes to copy.
  EXPECT_EQ(logs(),
            std::vector<std::string>{fmt::format("WARN {}: Could not read {}: Access is denied. "
                                                 "(os error 5). Starting with no remembered names.",
                                                 kInterfaceRegistryTestLog, kPath)});
  EXPECT_TRUE(fs::is_directory(data("interfaces.json") / "keep"));
  EXPECT_EQ(folder(), std::vector<std::string>{"interfaces.json"});
}

TEST_F(InterfaceRegistryTest, ACopyThatCannotBeMadeIsSaidSo) {
  // The .v1 name has no numbered alternative in this message: when it is taken by something that
  // cannot be overwritten, the load says the copy failed and still starts empty.
  fs::create_directories(data("interfaces.json.v1") /
                         "keep");  // the copy's name is taken by a folder
  put("interfaces.json", R"({"version": 1, "interfaces": {}})");
  EXPECT_EQ(load_interface_registry(reg()), InterfaceRegistry{});
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  // Just the beginning is compared, as the rest is the system's reason for the failure.
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format("INFO {}: interfaces.json is schema v1 (current is v2) - forgetting "
                  "remembered interface names. The old file could not be kept: ",
                  kInterfaceRegistryTestLog)))
      << lines[0];
  EXPECT_TRUE(fs::is_directory(data("interfaces.json.v1") / "keep"));
}

// ---------------------------------------------------------------------------------------
// Refreshing.

TEST_F(InterfaceRegistryTest, TheHourIsCountedFromThePreviousRefresh) {
  // Gaps to the step before are 1, 29, 30, 60, -20, 59 and 61 minutes, and a change is reported
  // from 60 up. The step back needs care because times are unsigned: a plain subtraction would
  // wrap to a huge gap and count as more than an hour.
  struct Step {
    std::int64_t minutes;  // after t0
    bool changed;
  };
  // Each step compares with the one before it, not with the first sighting.
  const Step steps[] = {
      {0, true},     // new
      {1, false},    // a minute later
      {30, false},   //
      {60, false},   // an hour after the first, but only 30 minutes after the previous
      {120, true},   // exactly an hour
      {100, false},  // the clock went back: counts as no time at all
      {159, false},  // 59 minutes after the time the step before set
      {220, true},   // more than an hour
  };
  // The same registry is carried through all steps, so each refresh sees the time the one before
  // it stored. Refreshes less than an hour apart therefore do not report a change for the time
  // alone, however long they go on.
  InterfaceRegistry r;
  const auto snapshot = adapters({{kWifi, "Wi-Fi"}});
  for (const auto& s : steps) {
    SCOPED_TRACE(s.minutes);
    const FileTime now = t0 + s.minutes * kMinute;
    EXPECT_EQ(refresh_interface_registry(r, snapshot, now), s.changed);
    EXPECT_EQ(r.interfaces.at(kWifi).last_seen_100ns,
              now);  // moved even when no change is reported
  }
}

TEST_F(InterfaceRegistryTest, OneTickShortOfAnHourIsNoChange) {
  struct Case {
    std::uint64_t since;
    bool changed;
  };
  // The limit is inclusive, and the steps on both sides of it pin that. The last case makes the
  // stored time 0, as in a record read without a time, and the gap is then the whole of t0.
  const Case cases[] = {
      {0, false}, {kHour - 1, false}, {kHour, true}, {kHour + 1, true}, {t0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto r = registry(2, {{kWifi, rec("Wi-Fi", "Home", t0 - c.since)}});
    EXPECT_EQ(refresh_interface_registry(r, adapters({{kWifi, "Wi-Fi"}}), t0), c.changed);
    // The record ends up the same in every case, so the returned flag is the sole difference
    // between a short gap and a long one.
    EXPECT_EQ(r, registry(2, {{kWifi, rec("Wi-Fi", "Home", t0)}}));
  }
}

TEST_F(InterfaceRegistryTest, ANameChangeIsAChangeWhateverTheTime) {
  struct Case {
    std::string old_name;
    std::uint64_t since;
    bool changed;
  };
  // Differences in case or in trailing spaces count as new names. The last case is the control:
  // the same name after one minute reports no change, so the results above it come from the name
  // or the time and not from the refresh itself.
  const Case cases[] = {
      {"Wi-Fi 2", 0, true},
      {"wi-fi", kMinute, true},  // byte for byte
      {"Wi-Fi ", 2 * kHour, true},
      {"Wi-Fi", kMinute, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_name);
    auto r = registry(2, {{kWifi, rec(c.old_name, "Home", t0 - c.since)},
                          {kEthernet, rec("Ethernet", std::nullopt, t0)}});
    EXPECT_EQ(refresh_interface_registry(r, adapters({{kWifi, "Wi-Fi"}}), t0), c.changed);
    // The custom name stays; an entry not seen now is untouched.
    EXPECT_EQ(r, registry(2, {{kWifi, rec("Wi-Fi", "Home", t0)},
                              {kEthernet, rec("Ethernet", std::nullopt, t0)}}));
  }
}

TEST_F(InterfaceRegistryTest, AnAdapterWithoutAGuidIsNeverRecorded) {
  InterfaceRegistry r;
  // With just such an adapter the registry stays equal to an empty one. Were an empty GUID
  // accepted as a key, all adapters without one would share a single entry.
  EXPECT_FALSE(refresh_interface_registry(r, adapters({{"", "Loopback"}}), t0));
  EXPECT_EQ(r, InterfaceRegistry{});
  EXPECT_TRUE(refresh_interface_registry(
      r, adapters({{"", "Loopback"}, {kWifi, "Wi-Fi"}, {"", "Teredo"}}), t0));
  EXPECT_EQ(r, registry(2, {{kWifi, rec("Wi-Fi", std::nullopt, t0)}}));
}

TEST_F(InterfaceRegistryTest, GuidsAreComparedByteForByte) {
  // The same GUID as kWifi in lower case. It gets an entry of its own, and the old one keeps its
  // name and time, in line with the exact keys used by the name lookup.
  const std::string lower = "{9d3f5a1b-7c2e-4b6d-8e0f-2a4c6e8b0d1f}";
  auto r = registry(2, {{kWifi, rec("Wi-Fi", std::nullopt, t0)}});
  EXPECT_TRUE(refresh_interface_registry(r, adapters({{lower, "Wi-Fi"}}), t0));
  EXPECT_EQ(r, registry(2, {{kWifi, rec("Wi-Fi", std::nullopt, t0)},
                            {lower, rec("Wi-Fi", std::nullopt, t0)}}));
}

// 64 plain entries seen at t0 - 100h + n hours, keys in the same order.
std::map<std::string, InterfaceRecord> sixty_four(FileTime t0) {
  std::map<std::string, InterfaceRecord> m;
  // Entry 0 was last seen 100 hours before t0 and entry 63 was seen 37 hours before it, so guid(0)
  // is the first to go unless a test changes its time or protects it. The map sits exactly at the
  // limit of 64.
  for (int n = 0; n < 64; ++n)
    m[guid(n)] = rec(fmt::format("Adapter {}", n), std::nullopt, t0 - (100 - n) * kHour);
  return m;
}

TEST_F(InterfaceRegistryTest, ASixtyFifthEntryPrunesTheOldestCandidate) {
  // arrange edits the 64 entries before the refresh, and pruned lists the keys expected to be gone
  // after it.
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, InterfaceRecord>&)> arrange;
    std::vector<std::string> pruned;
  };
  const std::string newcomer = "{FFFFFFFF-0000-0000-0000-000000000000}";
  // Entries 3 and 5 share the oldest time in the second case, and 3 goes because its key sorts
  // first. In the third, an empty custom name protects as well as a real one, so entries 0 and 1
  // stay and 2 goes. In the last, entry 0 is absent from the snapshot but carries the current
  // time, and that is enough to keep it.
  const Case cases[] = {
      {"oldest goes", [](auto&) {}, {guid(0)}},
      {"equal times go in key order",
       [&](auto& m) {
         m[guid(5)].last_seen_100ns = t0 - 200 * kHour;
         m[guid(3)].last_seen_100ns = t0 - 200 * kHour;
       },
       {guid(3)}},
      {"a custom name protects",
       [](auto& m) {
         m[guid(0)].custom_name = "Office";
         m[guid(1)].custom_name = "";
       },
       {guid(2)}},
      {"a time equal to now protects",
       [&](auto& m) { m[guid(0)].last_seen_100ns = t0; },
       {guid(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sixty_four(t0);
    c.arrange(m);
    auto r = registry(2, m);
    EXPECT_TRUE(refresh_interface_registry(r, adapters({{newcomer, "New"}}), t0));
    // The expected map starts from the arranged one, so besides the pruned entry and the newcomer
    // nothing may differ, times included.
    auto expected = m;
    for (const auto& k : c.pruned) expected.erase(k);
    expected[newcomer] = rec("New", std::nullopt, t0);
    EXPECT_EQ(r, registry(2, expected));
    EXPECT_EQ(r.interfaces.size(), 64u);
  }
}

TEST_F(InterfaceRegistryTest, AdaptersSeenNowAreNeverPrunedAndPruningAloneIsAChange) {
  // 65 entries already: the oldest is seen again within the hour, so only the pruning changes.
  auto m = sixty_four(t0);
  // This makes 65 entries, one over the limit, before the refresh adds anything.
  m[guid(64)] = rec("Adapter 64", std::nullopt, t0 - 30 * kMinute);
  // Entry 0 was seen ten minutes ago under the same name, so seeing it again is not a change in
  // itself. That leaves the removal of entry 1, last seen 99 hours ago, as the reason for the true
  // result.
  m[guid(0)].last_seen_100ns = t0 - 10 * kMinute;
  auto r = registry(2, m);
  EXPECT_TRUE(refresh_interface_registry(r, adapters({{guid(0), "Adapter 0"}}), t0));
  EXPECT_EQ(r.interfaces.size(), 64u);
  EXPECT_TRUE(r.interfaces.contains(guid(0)));
  EXPECT_FALSE(r.interfaces.contains(guid(1)));  // now the oldest
  // Within the limit again: nothing to prune, nothing changed.
  EXPECT_FALSE(refresh_interface_registry(r, adapters({{guid(0), "Adapter 0"}}), t0 + kMinute));
  EXPECT_EQ(r.interfaces.size(), 64u);
}

TEST_F(InterfaceRegistryTest, ProtectedEntriesMayExceedTheLimit) {
  struct Case {
    std::string name;
    int custom;  // entries with a custom name
    int plain;   // old entries without one
    std::size_t left;
  };
  // The refresh adds one adapter to each case. With 64 named and 3 plain there are 68 entries and
  // 4 too many, but just the 3 plain ones may go, which leaves 65. With 62 and 3 there are 66, so
  // 2 go and 64 remain. With 63 plain the new one makes exactly 64 and nothing is pruned.
  const Case cases[] = {
      {"all named", 70, 0, 71},
      {"too few candidates", 64, 3, 65},
      {"enough candidates", 62, 3, 64},
      {"exactly the limit", 0, 63, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceRegistry r;
    // Named entries get times close to 0, far older than the plain ones. If age alone decided,
    // they would be the first to go.
    for (int n = 0; n < c.custom; ++n) r.interfaces[guid(n)] = rec("Named", "Mine", n);
    for (int n = 0; n < c.plain; ++n)
      r.interfaces[guid(100 + n)] = rec("Plain", std::nullopt, t0 - kHour + n);
    EXPECT_TRUE(refresh_interface_registry(r, adapters({{kWifi, "Wi-Fi"}}), t0));
    EXPECT_EQ(r.interfaces.size(), c.left);
    for (int n = 0; n < c.custom; ++n) EXPECT_TRUE(r.interfaces.contains(guid(n)));
    EXPECT_TRUE(r.interfaces.contains(kWifi));
  }
  // Many adapters at once are all just seen.
  InterfaceRegistry r;
  // All 70 are new and carry the current time, so none is a candidate and the limit gives way.
  std::vector<std::pair<std::string, std::string>> many;
  for (int n = 0; n < 70; ++n) many.emplace_back(guid(n), "Virtual");
  EXPECT_TRUE(refresh_interface_registry(r, adapters(many), t0));
  EXPECT_EQ(r.interfaces.size(), 70u);
}

// ---------------------------------------------------------------------------------------
// Saving.

TEST_F(InterfaceRegistryTest, SaveWritesTheExactTextAndLeavesNoTemporaryFile) {
  InterfaceRegistry r;
  ASSERT_TRUE(
      refresh_interface_registry(r, adapters({{kWifi, "Wi-Fi"}, {kEthernet, "Ethernet"}}), t0));
  // A refresh keeps a custom name but does not set one, so it is written into the record directly.
  r.interfaces.at(kWifi).custom_name = "Home";
  auto saved = save_interface_registry(reg(), r);  // the data folder does not exist yet
  ASSERT_TRUE(saved) << saved.error().message();
  // The adapters were passed with Wi-Fi first, yet Ethernet comes first in the file because
  // members follow key order. Doubled braces are literal ones for fmt; the braces inside the two
  // GUIDs need no doubling, as they come in as arguments.
  EXPECT_EQ(read("interfaces.json"), fmt::format("{{\n"
                                                 "  \"version\": 2,\n"
                                                 "  \"interfaces\": {{\n"
                                                 "    \"{}\": {{\n"
                                                 "      \"observed_name\": \"Ethernet\",\n"
                                                 "      \"custom_name\": null,\n"
                                                 "      \"last_seen_100ns\": {}\n"
                                                 "    }},\n"
                                                 "    \"{}\": {{\n"
                                                 "      \"observed_name\": \"Wi-Fi\",\n"
                                                 "      \"custom_name\": \"Home\",\n"
                                                 "      \"last_seen_100ns\": {}\n"
                                                 "    }}\n"
                                                 "  }}\n"
                                                 "}}",
                                                 kEthernet, t0, kWifi, t0));
  EXPECT_EQ(folder(), std::vector<std::string>{"interfaces.json"});
  // Loading the saved file gives back an equal registry with nothing logged, so the writer's
  // output counts as a current file.
  EXPECT_EQ(load_interface_registry(reg()), r);
  EXPECT_TRUE(logs().empty());

  // Saving an empty registry replaces the earlier content; entries already in the file are not
  // merged in.
  ASSERT_TRUE(save_interface_registry(reg(), InterfaceRegistry{}));
  EXPECT_EQ(read("interfaces.json"), "{\n  \"version\": 2,\n  \"interfaces\": {}\n}");
  EXPECT_EQ(folder(), std::vector<std::string>{"interfaces.json"});
}

TEST_F(InterfaceRegistryTest, SaveReplacesAnUnusableFileButNotItsCopy) {
  put("interfaces.json", "{ broken");
  InterfaceRegistry r = load_interface_registry(reg());
  // The change comes from the Wi-Fi adapter being new to the registry that the broken file left
  // empty.
  ASSERT_TRUE(refresh_interface_registry(r, adapters({{kWifi, "Wi-Fi"}}), t0));
  ASSERT_TRUE(save_interface_registry(reg(), r));
  EXPECT_EQ(read("interfaces.json"), interface_registry_text(r));
  EXPECT_EQ(read("interfaces.json.bad-20261215-193645"), "{ broken");
}

TEST_F(InterfaceRegistryTest, AFailedSaveIsReturnedAndThePreviousFileStays) {
  // arrange runs after a file with known content is in place and blocks one step of the save.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The first case puts a folder where the temporary file should go, so the save fails before it
  // touches the target. The second lets the temporary file be written and makes the replacement
  // fail, because a folder with something in it stands at the target.
  const Case cases[] = {
      {"the temporary file cannot be written",
       [&] { fs::create_directories(data("interfaces.json.tmp") / "keep"); }},
      {"the file cannot be replaced",
       [&] {
         fs::remove(data("interfaces.json"));
         fs::create_directories(data("interfaces.json") / "keep");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data(""));
    fresh_log();
    put("interfaces.json", "previous");
    c.arrange();
    // Has to be read after arrange and before the save, as it tells which of the two cases is
    // running and what must have survived.
    const bool was_folder = fs::is_directory(data("interfaces.json"));
    EXPECT_FALSE(save_interface_registry(reg(), registry(2, {{kWifi, rec("Wi-Fi")}})));
    if (was_folder) {
      EXPECT_TRUE(fs::is_directory(data("interfaces.json") / "keep"));
      // When the replacement fails the temporary file was already written, so the save has to
      // remove it again.
      EXPECT_FALSE(fs::exists(data("interfaces.json.tmp")));
    } else {
      EXPECT_EQ(read("interfaces.json"), "previous");
    }
    EXPECT_TRUE(logs().empty());  // the caller logs
  }
  // A data folder that cannot be created.
  fs::remove_all(sim.c("ProgramData"));
  std::ofstream(sim.c("ProgramData")) << "a file where the folder should be";
  EXPECT_FALSE(save_interface_registry(reg(), InterfaceRegistry{}));
  EXPECT_TRUE(fs::is_regular_file(sim.c("ProgramData")));
}

// ---------------------------------------------------------------------------------------
// The rules upgrade after the registry replaced a schema-1 file.

TEST_F(InterfaceRegistryTest, TheRulesUpgradeStillFindsNamesInTheKeptSchemaOneFile) {
  const std::string v1 = R"({"version": 1, "interfaces": {"99": {"observed_name": "Old VPN"}}})";
  put("interfaces.json", v1);
  // The order matters from here on. Loading makes the .v1 copy, and the save below then overwrites
  // the original, so without the load first the old names would be gone.
  InterfaceRegistry r = load_interface_registry(reg());
  ASSERT_EQ(r, InterfaceRegistry{});
  ASSERT_TRUE(refresh_interface_registry(r, rules::testing::sample_snapshot(), t0));
  ASSERT_TRUE(save_interface_registry(reg(), r));
  // This and the next check make sure the stage is set: the live file is already version 2, and
  // the old text is found just in the copy.
  ASSERT_EQ(parse_interface_registry(read("interfaces.json")).value().version, 2u);
  ASSERT_EQ(read("interfaces.json.v1"), v1);

  // LUID 99 is not on the live network; only the kept file names it.
  const std::string schema3 = R"({"version": 3, "rule_groups": [{"id": 1, "is_deletable": true,
      "group_match_type": "AllOtherApps", "rules": [{"id": 1, "enabled": true, "is_deletable": true,
      "action_type": {"DivertAction": {"target_interface_ipv4": {"InterfaceLuid": 99}, "matches": ["AllOtherTraffic"]}}}]}]})";
  // The result has two layers: the outer one tells whether the upgrade failed, the inner one
  // whether it produced a document. Both are checked before the double dereference.
  auto carried = rules::upgrade_rules_document(schema3, where());
  ASSERT_TRUE(carried) << carried.error().message();
  ASSERT_TRUE(*carried);
  const auto& divert =
      std::get<rules::DivertAction>((**carried).rule_groups[0].rules[0].action_type);
  // The old registry keyed its records by LUID, so 99 leads to "Old VPN". The name is all the kept
  // file has to offer, and the other parts of the identity stay empty.
  EXPECT_EQ(divert.target_interface_ipv4->adapter, (rules::AdapterIdentity{"", "Old VPN", "", ""}));

  // Without the kept copy the saved file alone names nothing.
  fs::remove(data("interfaces.json.v1"));
  // The control run. The upgrade still succeeds, but the target's identity is left blank, which
  // proves that the name above came from the copy. An unknown LUID is therefore not an error.
  carried = rules::upgrade_rules_document(schema3, where());
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ(std::get<rules::DivertAction>((**carried).rule_groups[0].rules[0].action_type)
                .target_interface_ipv4->adapter,
            rules::AdapterIdentity{});
}

}  // namespace
}  // namespace pivane
