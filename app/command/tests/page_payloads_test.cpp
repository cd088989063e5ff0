/*
 * Checks how JSON payloads turn into typed command records, and which exact text is produced when
 * a payload is refused. In most tests a JSON text is parsed by nlohmann::json and handed to
 * decode_payload; the outcome is then compared either as a whole record or as an error message.
 * Refusals for many record types share one table and one loop, while accepted payloads are grouped
 * by command area. Both the object form, matched by key, and the array form, matched by field
 * position, are covered, so renaming or reordering a record's fields shows up here. The last test
 * skips parsing and passes JSON values built in code. The tests share no state and need no
 * particular order.
 */
#include "app/command/page_payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pivane::command {
namespace {

using Json = nlohmann::json;
using core::Channel;
using core::MatchTypeWire;
using core::ThemeWire;

// Returns the decoded record, or a default R after recording a test failure, so the caller's
// comparison still runs. A default R can equal the expected value, as with `ActivityColumns{}`,
// and then only the expectation inside this helper reveals that decoding failed. R can't be
// deduced from the text, so callers name it.
template <PagePayload R>
R decoded(std::string_view text) {
  // Json::parse throws on text that isn't JSON, so a typo in a payload literal ends the test with
  // an exception instead of looking like a refusal by the decoder.
  auto result = decode_payload<R>(Json::parse(text));
  // The payload is streamed because several callers run this in a loop, where the source line
  // alone doesn't tell which row failed.
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message());
  // EXPECT_TRUE doesn't leave the function, so a failed result gets here too; only a result that
  // holds a record may be dereferenced.
  return result ? *result : R{};
}

// The counterpart of decoded for payloads that must be refused. Its signature doesn't mention R,
// which lets instantiations for different records be stored as one plain function pointer type.
template <PagePayload R>
std::string failure(std::string_view text) {
  auto result = decode_payload<R>(Json::parse(text));
  // An unexpected success becomes the word "decoded", which equals none of the expected error
  // texts, so the caller's comparison fails without a separate check.
  return result ? "decoded" : result.error().message();
}

// Every record refuses a malformed payload with the exact text its request is answered with.
TEST(DecodePayload, RefusesMalformedPayloadsWithTheirTexts) {
  using Failure = std::string (*)(std::string_view);
  // Many rows hold more than one fault, and the expected text pins which is reported first. Keys
  // are visited in sorted order because nlohmann's default object is a sorted map: for
  // EvaluateArgs with bad `groupId`, `editTarget` and `editRuleId`, the text "2" of `editRuleId`
  // is reported, since `editR` sorts before `editT` and both before `groupId`. Absent fields are
  // looked at only afterwards, in declaration order, so SaveRulePayload given only `{"groupId":
  // true}` reports the boolean and not the missing `addresses`.
  const struct {
    // The record type of a row lives only in this pointer, chosen by the template argument of
    // failure; that is what allows one array to cover every record.
    Failure decode;
    // Views string literals, which live for the whole program, so no row owns or copies its text.
    std::string_view payload;
    // Compared in full, punctuation included. Numbers appear as parsed, not as typed: `6e2` is
    // read as a floating point value and reported as `600.0`, so it is refused for its type
    // although it equals a whole number. An integer outside the u32 range, such as 4294967296 or
    // -1, is an "invalid value" instead of an "invalid type".
    std::string_view error;
  } cases[] = {
      // Not an object or an array, also for a record whose every field has a default.
      {failure<ListRunningApps>, "null", "invalid type: null, expected struct ListRunningApps"},
      {failure<ListPackagedApps>, "null", "invalid type: null, expected struct ListPackagedApps"},
      {failure<FeedbackRequest>, "null", "invalid type: null, expected struct FeedbackRequest"},
      {failure<GroupOnly>, R"("3")", R"(invalid type: string "3", expected struct GroupOnly)"},
      {failure<GroupOnly>, "3", "invalid type: integer `3`, expected struct GroupOnly"},
      {failure<SettingsPayload>, "true",
       "invalid type: boolean `true`, expected struct SettingsPayload"},
      {failure<UpdateChannelPayload>, "1.5",
       "invalid type: floating point `1.5`, expected struct UpdateChannelPayload"},
      {failure<ThemePayload>, R"("dark")",
       R"(invalid type: string "dark", expected struct ThemePayload)"},

      // Absent required fields: the first in declaration order.
      {failure<SettingsPayload>, "{}", "missing field `activityRetentionSecs`"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": 600, "closeToTray": true})",
       "missing field `activityMaxRecords`"},
      {failure<SaveRulePayload>, "{}", "missing field `groupId`"},
      {failure<SaveRulePayload>, R"({"groupId": 1, "luid": "7", "enabled": true})",
       "missing field `addresses`"},
      {failure<SaveRulePayload>, R"({"groupId": 1, "addresses": "", "enabled": true})",
       "missing field `luid`"},
      {failure<RenameGroup>, R"({"groupId": 3})", "missing field `name`"},
      {failure<RunningAppIcons>, "{}", "missing field `keys`"},
      {failure<EnablePayload>, "{}", "missing field `startWithWindows`"},
      {failure<OfferAnswerPayload>, R"({"Accept": true})", "missing field `accept`"},
      {failure<GroupChoice>, R"({"path": "C:\\x.exe"})", "missing field `matchType`"},
      {failure<EvaluateArgs>, R"({"groupId": 1})", "missing field `addresses`"},
      {failure<DerivePath>, R"({"matchType": "folderPath"})", "missing field `path`"},
      {failure<GroupRule>, R"({"groupId": 1})", "missing field `ruleId`"},
      {failure<GroupOnly>, R"({"groupid": 1, "GroupId": 1})", "missing field `groupId`"},
      {failure<RetargetRule>, R"({"groupId": 1, "ruleId": 2})", "missing field `luid`"},
      {failure<ToggleSection>, R"({"groupId": 1})", "missing field `section`"},
      {failure<ThemePayload>, "{}", "missing field `preference`"},
      {failure<ActivityColumns>, "{}", "missing field `columns`"},
      {failure<ServiceControl>, "{}", "missing field `action`"},
      {failure<UpdateChannelPayload>, "{}", "missing field `channel`"},
      {failure<HelpLinkPayload>, "{}", "missing field `link`"},
      {failure<FeedbackRequest>, R"({"topic": "idea"})", "missing field `message`"},
      {failure<FeedbackRequest>, "{}", "missing field `message`"},

      // A conversion failure comes before any absent field, in the byte order of the keys.
      {failure<SaveRulePayload>, R"({"groupId": true})",
       "invalid type: boolean `true`, expected u32"},
      {failure<SaveRulePayload>, R"({"groupId": true, "addresses": 5})",
       "invalid type: integer `5`, expected a string"},
      {failure<SettingsPayload>, R"({"startWithWindows": 1, "closeToTray": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": -5, "activityMaxRecords": 1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {failure<EvaluateArgs>, R"({"groupId": "1", "editTarget": 1, "editRuleId": "2"})",
       R"(invalid type: string "2", expected u32)"},
      {failure<GroupRule>, R"({"ruleId": null, "groupId": null})",
       "invalid type: null, expected u32"},

      // u32 fields.
      {failure<SettingsPayload>, R"({"activityRetentionSecs": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": -1})",
       "invalid value: integer `-1`, expected u32"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": 600.0})",
       "invalid type: floating point `600.0`, expected u32"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": 6e2})",
       "invalid type: floating point `600.0`, expected u32"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": 1e21})",
       "invalid type: floating point `1000000000000000000000.0`, expected u32"},
      {failure<SettingsPayload>, R"({"activityRetentionSecs": "600"})",
       R"(invalid type: string "600", expected u32)"},
      {failure<GroupOnly>, R"({"groupId": "a\"b\\c\n"})",
       R"(invalid type: string "a\"b\\c\n", expected u32)"},
      {failure<GroupOnly>, R"({"groupId": [1]})", "invalid type: sequence, expected u32"},
      {failure<GroupOnly>, R"({"groupId": {"id": 1}})", "invalid type: map, expected u32"},

      // Null is a value of the wrong type for a field with a default.
      {failure<SaveRulePayload>,
       R"({"groupId": 1, "addresses": "", "name": null, "luid": "1", "enabled": true})",
       "invalid type: null, expected a string"},
      {failure<ListRunningApps>, R"({"startOver": null})",
       "invalid type: null, expected a boolean"},
      {failure<GroupChoice>, R"({"matchType": "service", "serviceName": null})",
       "invalid type: null, expected a string"},
      {failure<DerivePath>, R"({"path": "x", "matchType": null})",
       "invalid type: null, expected string or map"},
      {failure<FeedbackRequest>, R"({"message": "hi", "includeParts": null})",
       "invalid type: null, expected a sequence"},
      {failure<FeedbackRequest>, R"({"message": "hi", "email": null})",
       "invalid type: null, expected a string"},

      // Texts, lists and the map.
      {failure<RenameGroup>, R"({"groupId": 1, "name": 5})",
       "invalid type: integer `5`, expected a string"},
      {failure<RetargetRule>, R"({"groupId": 1, "ruleId": 2, "luid": 42})",
       "invalid type: integer `42`, expected a string"},
      {failure<ListPackagedApps>, R"({"seeded": 5})",
       "invalid type: integer `5`, expected a string"},
      {failure<EvaluateArgs>, R"({"addresses": "", "groupId": 1, "editTarget": false})",
       "invalid type: boolean `false`, expected a string"},
      {failure<RunningAppIcons>, R"({"keys": "program:a"})",
       R"(invalid type: string "program:a", expected a sequence)"},
      {failure<RunningAppIcons>, R"({"keys": {}})", "invalid type: map, expected a sequence"},
      {failure<RunningAppIcons>, R"({"keys": ["program:a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {failure<RunningAppIcons>, R"({"keys": [null]})", "invalid type: null, expected a string"},
      {failure<ActivityColumns>, R"({"columns": {"count": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {failure<ActivityColumns>, R"({"columns": {"action": true, "count": "yes"}})",
       R"(invalid type: string "yes", expected a boolean)"},
      {failure<ActivityColumns>, R"({"columns": []})", "invalid type: sequence, expected a map"},
      {failure<ActivityColumns>, R"({"columns": null})", "invalid type: null, expected a map"},

      // Enumerations inside records.
      {failure<ThemePayload>, R"({"preference": "Dark"})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {failure<ThemePayload>, R"({"preference": {"dark": {}}})",
       "invalid type: map, expected unit"},
      {failure<ThemePayload>, R"({"preference": {"dark": null, "light": null}})",
       "invalid value: map, expected map with a single key"},
      {failure<ThemePayload>, R"({"preference": 1})",
       "invalid type: integer `1`, expected string or map"},
      {failure<ThemePayload>, R"({"preference": null})",
       "invalid type: null, expected string or map"},
      {failure<HelpLinkPayload>, R"({"link": "faq"})",
       "unknown variant `faq`, expected `docs` or `multipleInterfaces`"},
      {failure<UpdateChannelPayload>, R"({"channel": "nightly"})",
       "unknown variant `nightly`, expected `beta` or `stable`"},
      {failure<ServiceControl>, R"({"action": "pause"})",
       "unknown variant `pause`, expected one of `start`, `stop`, `restart`"},
      {failure<GroupChoice>, R"({"matchType": "program"})",
       "unknown variant `program`, expected one of `appPath`, `folderPath`, `service`, "
       "`packagedApp`"},
      {failure<FeedbackRequest>, R"({"topic": "notWorking", "message": "hi"})",
       "unknown variant `notWorking`, expected one of `not_working`, `setup`, `idea`, `question`, "
       "`other`"},
      {failure<FeedbackRequest>, R"({"topic": 2, "message": "hi"})",
       "invalid type: integer `2`, expected string or map"},
      {failure<FeedbackRequest>, R"({"message": "hi", "includeParts": ["rules", "crash_log"]})",
       "unknown variant `crash_log`, expected one of `rules`, `activity`, `settings`, `appState`, "
       "`interfaces`, `serviceLog`, `crashLog`"},
      {failure<FeedbackRequest>, R"({"message": "hi", "includeParts": "rules"})",
       R"(invalid type: string "rules", expected a sequence)"},

      // The array form.
      {failure<SettingsPayload>, "[600]",
       "invalid length 1, expected struct SettingsPayload with 5 elements"},
      {failure<SettingsPayload>, "[]",
       "invalid length 0, expected struct SettingsPayload with 5 elements"},
      {failure<SettingsPayload>, "[600, 5000, true, false, false, 1]",
       "invalid length 6, expected fewer elements in array"},
      {failure<SettingsPayload>, "[true]", "invalid type: boolean `true`, expected u32"},
      {failure<GroupOnly>, "[]", "invalid length 0, expected struct GroupOnly with 1 element"},
      {failure<EnablePayload>, "[true, 1]", "invalid length 2, expected fewer elements in array"},
      {failure<ListRunningApps>, "[true, false]",
       "invalid length 2, expected fewer elements in array"},
      {failure<GroupChoice>, "[]", "invalid length 0, expected struct GroupChoice with 5 elements"},
      {failure<GroupChoice>, R"(["appPath", "a", "b", "c", "d", "e"])",
       "invalid length 6, expected fewer elements in array"},
      {failure<SaveRulePayload>, "[1]",
       "invalid length 2, expected struct SaveRulePayload with 6 elements"},
      {failure<SaveRulePayload>, R"([1, null, "1.2.3.4", "n", "7"])",
       "invalid length 5, expected struct SaveRulePayload with 6 elements"},
      {failure<DerivePath>, "[]", "invalid length 0, expected struct DerivePath with 2 elements"},
      {failure<FeedbackRequest>, "[]",
       "invalid length 0, expected struct FeedbackRequest with 5 elements"},
      {failure<FeedbackRequest>, "[null]",
       "invalid length 1, expected struct FeedbackRequest with 5 elements"},
      {failure<ActivityColumns>, R"([{"count": 0}])",
       "invalid type: integer `0`, expected a boolean"},
  };
  // For an array that is too short, the reported length is the position of the first required
  // field that isn't there, not always the array's size. SaveRulePayload given `[1]` reports 2:
  // position 0 holds the group id, position 1 is the optional edited id, and position 2, the
  // addresses, is required. SettingsPayload given `[600]` reports 1, because its second field is
  // already required. An array that is too long reports its real size, and a wrong type at a
  // position that is read, as in `[true]`, is reported ahead of the missing ones.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.payload), c.error) << c.payload;
}

// Each of these records is decoded both from an object and from an array, except
// OfferAnswerPayload, which is given as objects only.
TEST(DecodePayload, SettingsAndTheOnboardingAnswers) {
  // `theme` matches no field of this record, so it must be dropped without an error. The
  // parentheses around the expected record are needed: the preprocessor splits macro arguments at
  // commas inside braces, but not at commas inside parentheses.
  EXPECT_EQ(decoded<SettingsPayload>(
                R"({"activityRetentionSecs": 600, "activityMaxRecords": 5000, "closeToTray": true,
                    "hideSystemRules": false, "startWithWindows": true, "theme": "dark"})"),
            (SettingsPayload{.activity_retention_secs = 600,
                             .activity_max_records = 5000,
                             .close_to_tray = true,
                             .hide_system_rules = false,
                             .start_with_windows = true}));
  // The range is the controller's to clamp.
  EXPECT_EQ(
      decoded<SettingsPayload>(
          R"({"activityRetentionSecs": 4294967295, "activityMaxRecords": 0, "closeToTray": false,
                    "hideSystemRules": true, "startWithWindows": false})"),
      (SettingsPayload{.activity_retention_secs = 4294967295u,
                       .activity_max_records = 0,
                       .close_to_tray = false,
                       .hide_system_rules = true,
                       .start_with_windows = false}));
  // Values are assigned by declaration order, here retention, record limit, then the three
  // switches. Swapping two fields of the record would silently change what such an array means.
  EXPECT_EQ(decoded<SettingsPayload>("[600, 5000, true, false, false]"),
            (SettingsPayload{.activity_retention_secs = 600,
                             .activity_max_records = 5000,
                             .close_to_tray = true,
                             .hide_system_rules = false,
                             .start_with_windows = false}));
  // With a single initializer there is no comma for the macro to split on, so the expected record
  // can stand without extra parentheses.
  EXPECT_EQ(decoded<EnablePayload>(R"({"startWithWindows": true})"),
            EnablePayload{.start_with_windows = true});
  EXPECT_EQ(decoded<EnablePayload>("[false]"), EnablePayload{.start_with_windows = false});
  // Keys are matched with their case: `accept` is found here, while the refusal table shows
  // `Accept` counting as an unknown key and leaving the field missing.
  EXPECT_EQ(decoded<OfferAnswerPayload>(R"({"accept": true})"), OfferAnswerPayload{.accept = true});
  EXPECT_EQ(decoded<OfferAnswerPayload>(R"({"accept": false, "why": null})"),
            OfferAnswerPayload{.accept = false});
}

// The match type is the only required field of a GroupChoice. Nothing checks that the other fields
// suit it, and paths keep their surrounding spaces and trailing backslash, so trimming is not part
// of decoding.
TEST(DecodePayload, GroupChoicesAndDerivedNames) {
  const struct {
    std::string_view payload;
    // Fields left out of the initializer take the record's defaults, so the comparison also proves
    // that absent keys leave them untouched. The packaged app row sends an empty `name` and omits
    // it here, which holds because the default text is empty.
    GroupChoice expected;
  } choices[] = {
      {R"({"matchType": "appPath", "path": "C:\\Games\\game.exe", "name": "Game"})",
       {.match_type = MatchTypeWire::AppPath, .path = "C:\\Games\\game.exe", .name = "Game"}},
      {R"({"matchType": "folderPath", "path": "  D:\\Tools\\  "})",
       {.match_type = MatchTypeWire::FolderPath, .path = "  D:\\Tools\\  "}},
      {R"({"matchType": {"service": null}, "serviceName": "Dnscache"})",
       {.match_type = MatchTypeWire::Service, .service_name = "Dnscache"}},
      {R"({"matchType": "packagedApp", "packagedApp": "Contoso.App_8wekyb3d8bbwe", "name": ""})",
       {.match_type = MatchTypeWire::PackagedApp, .packaged_app = "Contoso.App_8wekyb3d8bbwe"}},
      {R"(["appPath"])", {.match_type = MatchTypeWire::AppPath}},
      {R"(["service", "", "Spooler", "", "Printing"])",
       {.match_type = MatchTypeWire::Service, .service_name = "Spooler", .name = "Printing"}},
  };
  // The array rows fix the field order as match type, path, service name, packaged app, name.
  // `["appPath"]` is long enough, since the four fields after the first have defaults.
  for (const auto& c : choices) EXPECT_EQ(decoded<GroupChoice>(c.payload), c.expected) << c.payload;

  // An absent `matchType` falls back to AppPath. An explicit null does not: the refusal table
  // expects an error for it.
  EXPECT_EQ(decoded<DerivePath>(R"({"path": "C:\\Apps\\tool.exe"})"),
            (DerivePath{.path = "C:\\Apps\\tool.exe", .match_type = MatchTypeWire::AppPath}));
  EXPECT_EQ(decoded<DerivePath>(R"({"path": "D:\\Games\\", "matchType": "folderPath"})"),
            (DerivePath{.path = "D:\\Games\\", .match_type = MatchTypeWire::FolderPath}));
  // Relies on the record's own default match type, so the array form must fill a missing tail just
  // as the object form fills a missing key.
  EXPECT_EQ(decoded<DerivePath>(R"(["x"])"), (DerivePath{.path = "x"}));
}

// Covers the two records that carry an address text together with a group and an optional edited
// rule.
TEST(DecodePayload, RuleSavesAndEvaluations) {
  const struct {
    std::string_view payload;
    // `luid` stays text throughout: 1689399632855040 is far above the u32 maximum of 4294967295,
    // and "x" or an empty text is accepted as well. Decoding therefore doesn't prove that it is a
    // number. A group id of 0 and an edited id of 4294967295 are the two ends of the u32 range,
    // and both pass.
    SaveRulePayload expected;
  } saves[] = {
      // A new rule: no edited id, whether absent or null; an absent name is empty.
      {R"({"groupId": 2, "addresses": "10.0.0.0/8, 192.168.1.1", "luid": "1689399632855040",
           "enabled": true})",
       {.group_id = 2,
        .addresses = "10.0.0.0/8, 192.168.1.1",
        .luid = "1689399632855040",
        .enabled = true}},
      {R"({"groupId": 2, "editRuleId": null, "addresses": "", "name": "", "luid": "x",
           "enabled": false})",
       {.group_id = 2, .luid = "x"}},
      // Texts are taken as typed, spaces included.
      {R"({"groupId": 0, "editRuleId": 4294967295, "addresses": " ::1 ", "name": " Work ",
           "luid": "", "enabled": true})",
       {.group_id = 0,
        .edit_rule_id = 4294967295u,
        .addresses = " ::1 ",
        .name = " Work ",
        .enabled = true}},
      {R"([5, 7, "1.1.1.1", "DNS", "42", true])",
       {.group_id = 5,
        .edit_rule_id = 7,
        .addresses = "1.1.1.1",
        .name = "DNS",
        .luid = "42",
        .enabled = true}},
  };
  // The array row shows the order group id, edited id, addresses, name, luid, enabled. The name
  // has a default but sits before required fields, so an array has to fill its place to reach
  // them.
  for (const auto& c : saves)
    EXPECT_EQ(decoded<SaveRulePayload>(c.payload), c.expected) << c.payload;

  // Only the addresses and the group are required; both edit fields may be absent.
  EXPECT_EQ(decoded<EvaluateArgs>(R"({"addresses": "8.8.8.8", "groupId": 3})"),
            (EvaluateArgs{.addresses = "8.8.8.8", .group_id = 3}));
  // Empty addresses satisfy the required field, because only the absence of the key is an error.
  // The edited rule id is a number, while the edit target is text even when it consists of digits.
  EXPECT_EQ(decoded<EvaluateArgs>(
                R"({"addresses": "", "groupId": 3, "editRuleId": 9, "editTarget": "123"})"),
            (EvaluateArgs{.group_id = 3, .edit_rule_id = 9, .edit_target = "123"}));
  // Null equals absence for the two edit fields. Fields that merely have a default, such as the
  // `name` of a saved rule, refuse null instead.
  EXPECT_EQ(decoded<EvaluateArgs>(
                R"({"addresses": "a", "groupId": 1, "editRuleId": null, "editTarget": null})"),
            (EvaluateArgs{.addresses = "a", .group_id = 1}));
  // Addresses come before the group id here, the reverse of SaveRulePayload, so arrays for the two
  // records are not interchangeable.
  EXPECT_EQ(decoded<EvaluateArgs>(R"(["a", 1])"), (EvaluateArgs{.addresses = "a", .group_id = 1}));
}

// Covers the records that address a group or a rule by id, with or without a text. Decoding checks
// types and the u32 range only, not whether the ids exist.
TEST(DecodePayload, GroupAndRuleCommands) {
  EXPECT_EQ(decoded<GroupRule>(R"({"groupId": 1, "ruleId": 12})"),
            (GroupRule{.group_id = 1, .rule_id = 12}));
  EXPECT_EQ(decoded<GroupRule>("[1, 12]"), (GroupRule{.group_id = 1, .rule_id = 12}));
  // An unknown member is ignored whatever it holds.
  EXPECT_EQ(decoded<GroupOnly>(R"({"groupId": 1, "extra": {"x": [1]}})"), GroupOnly{.group_id = 1});
  // 4294967295 is the largest id that fits; one more is refused in the table above. The negative
  // fraction under `z` does no harm because values of unknown keys are not converted.
  EXPECT_EQ(decoded<GroupOnly>(R"({"groupId": 4294967295, "a": null, "z": -1.5e300})"),
            GroupOnly{.group_id = 4294967295u});
  // An empty name is a present one, so it decodes; leaving the key out is what gives the missing
  // field error.
  EXPECT_EQ(decoded<RenameGroup>(R"({"groupId": 3, "name": ""})"), (RenameGroup{.group_id = 3}));
  // Inside the raw literal `\t` is a JSON escape that the parser turns into a tab, so it matches
  // the C++ escape in the expected text. The spaces and the tab must survive untrimmed.
  EXPECT_EQ(decoded<RenameGroup>(R"({"groupId": 3, "name": "  Browsers \t"})"),
            (RenameGroup{.group_id = 3, .name = "  Browsers \t"}));
  // Text that is plainly not a number still decodes, so code that needs a numeric luid has to
  // convert it and handle failure itself.
  EXPECT_EQ(decoded<RetargetRule>(R"({"groupId": 1, "ruleId": 2, "luid": "not a number"})"),
            (RetargetRule{.group_id = 1, .rule_id = 2, .luid = "not a number"}));
  // The key is decoded as text; parse_section_key judges it.
  EXPECT_EQ(decoded<ToggleSection>(R"({"groupId": 6, "section": "category:Local network"})"),
            (ToggleSection{.group_id = 6, .section = "category:Local network"}));
  EXPECT_EQ(decoded<ToggleSection>(R"({"groupId": 6, "section": "Catchall"})"),
            (ToggleSection{.group_id = 6, .section = "Catchall"}));
}

// Enumerations are accepted in two spellings: the bare variant name, or a map whose single key is
// that name and whose value is null.
TEST(DecodePayload, ThemeColumnsServiceChannelAndHelp) {
  EXPECT_EQ(decoded<ThemePayload>(R"({"preference": "dark"})"),
            ThemePayload{.preference = ThemeWire::Dark});
  // Gives the same kind of result as the bare text "light". The value has to be null: the refusal
  // table rejects `{"dark": {}}`, and also a map with two keys.
  EXPECT_EQ(decoded<ThemePayload>(R"({"preference": {"light": null}})"),
            ThemePayload{.preference = ThemeWire::Light});
  EXPECT_EQ(decoded<ThemePayload>(R"(["system"])"), ThemePayload{.preference = ThemeWire::System});

  // The `columns` key is required but its map may be empty. Dropping the key itself would be a
  // missing field error.
  EXPECT_EQ(decoded<ActivityColumns>(R"({"columns": {}})"), ActivityColumns{});
  // Column names are not checked against a known set, so "anything else" is kept like the others;
  // only the values are restricted, to booleans.
  EXPECT_EQ(decoded<ActivityColumns>(
                R"({"columns": {"appLabel": true, "count": false, "anything else": true}})"),
            (ActivityColumns{
                .columns = {{"anything else", true}, {"appLabel", true}, {"count", false}}}));

  EXPECT_EQ(decoded<ServiceControl>(R"({"action": "restart"})"),
            ServiceControl{.action = ServiceAction::Restart});
  // The map spelling works for a variant nested in a record field, with the outer braces belonging
  // to the record and the inner ones to the enumeration.
  EXPECT_EQ(decoded<ServiceControl>(R"({"action": {"stop": null}})"),
            ServiceControl{.action = ServiceAction::Stop});
  EXPECT_EQ(decoded<UpdateChannelPayload>(R"({"channel": "beta"})"),
            UpdateChannelPayload{.channel = Channel::Beta});
  // The array wraps the record's single field, and the enumeration inside it is still written as a
  // bare name.
  EXPECT_EQ(decoded<UpdateChannelPayload>(R"(["stable"])"),
            UpdateChannelPayload{.channel = Channel::Stable});
  EXPECT_EQ(decoded<HelpLinkPayload>(R"({"link": "multipleInterfaces"})"),
            HelpLinkPayload{.link = HelpLink::MultipleInterfaces});
  EXPECT_EQ(decoded<HelpLinkPayload>(R"({"link": "docs"})"),
            HelpLinkPayload{.link = HelpLink::Docs});
}

// Covers the records used to list selectable targets. Two of them have no required field, so `{}`
// and `[]` both decode to defaults, yet a null payload is refused because it is neither an object
// nor an array.
TEST(DecodePayload, TargetListings) {
  // The default is spelled out, so changing it in the record would make this line fail, which
  // comparing with a default record would not do.
  EXPECT_EQ(decoded<ListRunningApps>("{}"), ListRunningApps{.start_over = false});
  EXPECT_EQ(decoded<ListRunningApps>("[]"), ListRunningApps{.start_over = false});
  EXPECT_EQ(decoded<ListRunningApps>(R"({"startOver": true})"),
            ListRunningApps{.start_over = true});
  EXPECT_EQ(decoded<ListRunningApps>("[true]"), ListRunningApps{.start_over = true});

  // The list is required, but it may be empty.
  EXPECT_EQ(decoded<RunningAppIcons>(R"({"keys": []})"), RunningAppIcons{});
  // Keys come back in the order given with the repeated one still there twice; decoding neither
  // sorts nor removes duplicates.
  EXPECT_EQ(
      decoded<RunningAppIcons>(
          R"({"keys": ["program:c:/apps/a.exe", "package:Contoso_1", "program:c:/apps/a.exe"]})"),
      (RunningAppIcons{
          .keys = {"program:c:/apps/a.exe", "package:Contoso_1", "program:c:/apps/a.exe"}}));

  EXPECT_EQ(decoded<ListPackagedApps>("{}"), ListPackagedApps{});
  // Null means the same as an absent key for `seeded`, unlike `startOver`, where the refusal table
  // expects null to be an error.
  EXPECT_EQ(decoded<ListPackagedApps>(R"({"seeded": null})"), ListPackagedApps{});
  EXPECT_EQ(decoded<ListPackagedApps>("[]"), ListPackagedApps{});
  EXPECT_EQ(decoded<ListPackagedApps>(R"({"seeded": "Contoso.App_8wekyb3d8bbwe"})"),
            ListPackagedApps{.seeded = "Contoso.App_8wekyb3d8bbwe"});
  // An empty text is accepted as a given value; the expected record states it explicitly instead
  // of relying on the default.
  EXPECT_EQ(decoded<ListPackagedApps>(R"({"seeded": ""})"), ListPackagedApps{.seeded = ""});
}

// Only the message is required, and it may be empty. Null stands for absence in `topic` and
// `token`, but is refused for `email` and `includeParts`.
TEST(DecodePayload, FeedbackRequests) {
  const struct {
    std::string_view payload;
    // Topic and part names follow different spellings: `not_working` has an underscore, while
    // `serviceLog` is in camel case, and the refusal table rejects each in the other's style.
    // Parts keep their order and duplicates, as the repeated `serviceLog` shows, and a list may
    // mix bare names with the map spelling.
    FeedbackRequest expected;
  } cases[] = {
      {R"({"message": "hi"})", {.message = "hi"}},
      {R"({"topic": null, "message": "hi"})", {.message = "hi"}},
      {R"({"topic": "not_working", "message": "", "email": "a@b.example",
           "includeParts": ["serviceLog", "rules", "serviceLog"]})",
       {.topic = FeedbackTopic::NotWorking,
        .message = "",
        .email = "a@b.example",
        .include_parts = {PartKind::ServiceLog, PartKind::Rules, PartKind::ServiceLog}}},
      {R"({"topic": {"idea": null}, "message": "more", "includeParts": [{"crashLog": null}, "appState"]})",
       {.topic = FeedbackTopic::Idea,
        .message = "more",
        .include_parts = {PartKind::CrashLog, PartKind::AppState}}},
      {R"({"message": "x", "includeParts": []})", {.message = "x"}},
      {R"({"message": "x", "token": 7})", {.message = "x", .token = 7}},
      {R"({"message": "x", "token": null})", {.message = "x"}},
      // By position a null topic is none; the topic still has to be there.
      {R"([null, "hi"])", {.message = "hi"}},
      {R"(["question", "why?", "", ["interfaces"]])",
       {.topic = FeedbackTopic::Question,
        .message = "why?",
        .include_parts = {PartKind::Interfaces}}},
  };
  // In the array form `[null, "hi"]` is the shortest shape that works: the topic place must be
  // filled, the message is required, and the three fields after it have defaults.
  for (const auto& c : cases)
    EXPECT_EQ(decoded<FeedbackRequest>(c.payload), c.expected) << c.payload;
}

// ShellSelection is a choice between alternatives, not a flat record, yet it passes through the
// same helpers and reports errors in the same style.
TEST(DecodePayload, TheSelectionIsDecodedByTheSameOperation) {
  // `kind` selects the alternative, and only that alternative's keys count: `view` is ignored here
  // because the kind is `app`.
  EXPECT_EQ(decoded<core::ShellSelection>(R"({"kind": "app", "id": 7, "view": "help"})"),
            core::ShellSelection{core::AppSelection{7}});
  // In the array form the kind comes first and its content second. The view variant is written
  // with an empty map as its value, which is accepted here although a ThemePayload preference
  // written that way is refused.
  EXPECT_EQ(decoded<core::ShellSelection>(R"(["view", {"help": {}}])"),
            core::ShellSelection{core::ViewSelection{core::ShellView::Help}});
  // The kind is case sensitive. With just two variants the message joins them with "or" instead of
  // listing them after "one of".
  EXPECT_EQ(failure<core::ShellSelection>(R"({"kind": "App", "id": 7})"),
            "unknown variant `App`, expected `view` or `app`");
}

// A payload built in code rather than parsed holds signed numbers; they read the same.
TEST(DecodePayload, TakesValuesBuiltInCode) {
  // The nested pairs build an object, since each one starts with a string. Plain int literals are
  // stored as signed integers, whereas the parser stores non-negative numbers as unsigned, so the
  // u32 conversion has to accept both kinds.
  Json payload = {{"groupId", 2}, {"ruleId", 0}, {"luid", std::string("12")}};
  // The payload is handed over by move and isn't read again afterwards.
  EXPECT_EQ(decode_payload<RetargetRule>(std::move(payload)).value(),
            (RetargetRule{.group_id = 2, .rule_id = 0, .luid = "12"}));
  // A negative number gives the same "invalid value" wording whether it was parsed or built in
  // code.
  EXPECT_EQ(decode_payload<GroupOnly>(Json{{"groupId", -2}}).error().message(),
            "invalid value: integer `-2`, expected u32");
  // A default-constructed Json is null, so it must be refused with the same text as the parsed
  // payload `null`.
  EXPECT_EQ(decode_payload<ListRunningApps>(Json()).error().message(),
            "invalid type: null, expected struct ListRunningApps");
}

}  // namespace
}  // namespace pivane::command
