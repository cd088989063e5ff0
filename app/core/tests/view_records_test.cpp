/*
 * Checks the JSON writers alone, on records filled in by hand, without a controller or a clock.
 * Two sample pages, one for rules and one for activity, mix full rows with nearly empty ones and
 * are compared with golden files; smaller records are compared with text in the test itself. The
 * same two pages are then parsed and dumped again, which shows that the output is compact JSON
 * whatever the golden files say. Changing a sample therefore means changing its golden file too.
 */
#include "app/core/view_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/core/tests/golden.hpp"

namespace pivane::core {
namespace {

using core::testing::golden;

// Runs one writer on an empty string and returns what it appended. The writer's type is deduced
// from its bare name, which works only while that name has a single overload.
template <class R, class W>
std::string written(W write, const R& record) {
  std::string out;
  write(out, record);
  return out;
}

// The values go in by position, so their order has to be that of GroupSection's members. The three
// flags stand side by side and would compile if swapped. The count, the description and the rows
// stay empty.
GroupSection empty_section(std::string key, std::string title, SectionKind kind, bool open,
                           bool catchall, bool system) {
  return {std::move(key), std::move(title), "", "", kind, open, catchall, system, {}};
}

// A card that can be deleted and has no path, coverage, sections or left-out note. It lets the
// sample show another icon without filling in the rest.
GroupCard plain_card(std::uint32_t id, std::string name, GroupIcon icon) {
  return {id, std::move(name), "", std::nullopt, icon, false, true, {}, std::nullopt};
}

// Puts a row with its optional parts filled next to one with hardly any, so the golden file shows
// both the written values and the nulls. The record count 4294967295 is the largest 32-bit number
// and would come out negative if a writer took it as signed. The interface ids are strings, so
// they are written in quotes.
RulesPageView sample_rules_page() {
  RuleRow full{
      .id = 11,
      .group_id = 3,
      .title = "Work sites",
      .name = "10.0.0.0/8",
      .chips = {"10.0.0.0/8", "2001:db8::/32"},
      .is_catchall = false,
      .is_automatic = false,
      .record_count = 4294967295u,
      .blocked = BlockedNote{"Blocked", "The adapter has no IPv6 address.", false},
      .interface_current = "Ethernet",
      .interface_options = {{"1688849877041152", "Ethernet", true, InterfaceStatus::Live},
                            {"7", "Wi-Fi", false, InterfaceStatus::Offline},
                            {"9", "Tunnel", true, InterfaceStatus::Blocked}},
      .system_routed_label = "System routing",
      .system_routed_split = {{AddressFamily::Ipv4, "Ethernet"}, {AddressFamily::Ipv6, "Wi-Fi"}},
      .show_menu = true,
      .edit = RuleEditValues{"10.0.0.0/8\n2001:db8::/32", "Work sites", true, "1688849877041152"},
      .reset = ConfirmAction{"Reset", "Reset this rule?", "It goes back to system routing.",
                             "Reset", ConfirmTone::Info},
      .remove = ConfirmAction{"Delete", "Delete this rule?", "This cannot be undone.", "Delete",
                              ConfirmTone::Danger},
  };
  // Turns `enabled` off because it is on by default. Its `edit` is present but empty, which is not
  // the same as absent: the small-record test below shows that an absent one is written as null.
  RuleRow bare{.id = 0,
               .group_id = 3,
               .is_catchall = true,
               .is_automatic = true,
               .enabled = false,
               .edit = RuleEditValues{}};
  // Filled by position like empty_section(), but with a count, a description and both rows.
  GroupSection internet{"category:Internet",   "Internet", "1 rule", "Addresses on the internet",
                        SectionKind::Internet, true,       false,    false,
                        {full, bare}};
  // The backslashes in the path have to be escaped in JSON. Its five sections are each of a
  // different kind, and only one has rows, so both filled and empty row lists are written.
  GroupCard firefox{
      .id = 3,
      .name = "Firefox",
      .path = R"(C:\Program Files\Mozilla Firefox\firefox.exe)",
      .coverage = CoverageLine{"App", "This app only. Apps it opens need their own rules.",
                               "Only firefox.exe."},
      .icon = GroupIcon::AppWindow,
      .is_catchall_group = false,
      .deletable = true,
      .sections = {internet,
                   empty_section("catchall", "All other traffic", SectionKind::Other, false, true,
                                 false),
                   empty_section("category:System traffic", "System", SectionKind::System, false,
                                 false, true),
                   empty_section("category:CGNAT", "CGNAT", SectionKind::Cgnat, true, false, false),
                   empty_section("category:Local network", "Local", SectionKind::Local, true, false,
                                 false)},
      .left_out = LeftOutNote{"Not running", "Firefox is not installed", "Rules apply once it is."},
  };
  // Group 0 starts as a plain card and then gets the two flags that set it apart: it is the
  // catch-all and cannot be deleted.
  GroupCard all_other = plain_card(0, "All Other Apps", GroupIcon::Globe);
  all_other.is_catchall_group = true;
  all_other.deletable = false;
  // The quotes around Office have to be escaped on output. With the plain cards added, the five
  // groups show five different icons. The last value is the flag that hides system rules, set here
  // because an empty page shows it as false.
  return {ContentionAlert{"Two tunnels compete",
                          "WireGuard and \"Office\" both claim the default route.", true},
          {firefox, all_other, plain_card(1, "d", GroupIcon::Folder),
           plain_card(2, "e", GroupIcon::Server), plain_card(4, "f", GroupIcon::Package)},
          true};
}

// Sets what the raw rows differ in and leaves the rest at its defaults. The protocol is fixed to
// TCP, so UDP is seen only in the full row of sample_activity_page().
ActivityRow bare_row(std::string key, std::uint32_t rule, SubjectKind subject, std::string action,
                     ActionTone tone, std::uint32_t count, double at, std::string seen) {
  ActivityRow r;
  r.key = std::move(key);
  r.rule_id = rule;
  r.subject = subject;
  r.protocol = "TCP";
  r.action = std::move(action);
  r.action_tone = tone;
  r.count = count;
  r.at_millis = at;
  r.seen = std::move(seen);
  return r;
}

// The full row uses the ends of the ranges: 4294967295 for the count and group id, 65535 and 0 for
// the ports. Its time ends in .5, so a writer that cut it to whole milliseconds would fail.
ActivityPageView sample_activity_page() {
  ActivityRow full{
      .key = R"(11|C:\Windows\svchost.exe|Dnscache)",
      .rule_id = 11,
      .rule_label = "Work sites",
      .app = "svchost.exe",
      .app_label = "DNS Client",
      .process_description = "Host Process for Windows Services",
      .process_path = R"(C:\Windows\System32\svchost.exe)",
      .folder = R"(C:\Windows\System32)",
      .packaged_app_name = "Calculator",
      .owning_group_id = 4294967295u,
      .subject = SubjectKind::Service,
      .packaged_app = "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
      .service = "Dnscache",
      .service_display_name = "DNS Client",
      .protocol = "UDP",
      .destination = "2001:db8::1",
      .destination_port = 65535,
      .local_port = 0,
      .action = "Diverted",
      .action_tone = ActionTone::Good,
      .action_detail = "to Ethernet",
      .egress = "192.168.1.20",
      .egress_mono = true,
      .count = 4294967295u,
      .at_millis = 1765000000000.5,
      .seen = "just now",
      .warning = "Redirect failed",
  };
  // JSON has no way to write NaN, so the writer has to put something else in its place; the last
  // test parses this page and would reject a bare NaN.
  ActivityRow owned = bare_row("n", 1, SubjectKind::PackagedApp, "Reset", ActionTone::Warn, 2,
                               std::numeric_limits<double>::quiet_NaN(), "");
  // Zero is a real group id, the one of All Other Apps above, and must not be taken for an unset
  // value.
  owned.owning_group_id = 0;
  // The first list is written under "collapsed" and the second under "raw". The raw rows also
  // cover a time of 0 and one with a fraction, 1234.5.
  return {
      {full},
      {bare_row("k", 0, SubjectKind::App, "Blocked", ActionTone::Danger, 1, 0, "1 min ago"), owned,
       bare_row("u", 2, SubjectKind::Unclaimable, "Seen", ActionTone::Neutral, 3, 1234.5, "")}};
}

TEST(ViewRecords, TheRulesPageIsWrittenByteForByte) {
  EXPECT_EQ(written(append_rules_page_view, sample_rules_page()), golden("rules-page-view.json"));
}

TEST(ViewRecords, TheActivityPageIsWrittenByteForByte) {
  EXPECT_EQ(written(append_activity_page_view, sample_activity_page()),
            golden("activity-page-view.json"));
}

// Pins down key names and order, nulls, empty lists and defaults for records too small to need a
// golden file. Key names can differ from member names: `remove` is written as "delete".
TEST(ViewRecords, TheSmallRecordsAreWrittenByteForByte) {
  struct Case {
    std::string name;
    std::string out;
    std::string expected;
  };
  const Case cases[] = {
      {"empty rules page", written(append_rules_page_view, RulesPageView{}),
       R"({"contention":null,"groups":[],"hideSystemRules":false})"},
      {"a rule row with nothing optional",
       written(append_rule_row, RuleRow{.id = 1, .group_id = 2, .name = "x"}),
       R"({"id":1,"groupId":2,"title":null,"name":"x","chips":[],"isCatchall":false,"isAutomatic":false,)"
       R"("enabled":true,"recordCount":0,"blocked":null,"interfaceCurrent":null,"interfaceOptions":[],"systemRoutedLabel":null,)"
       R"("systemRoutedSplit":[],"showMenu":false,"edit":null,"reset":null,"delete":null})"},
      {"no status alert", written(append_status_view, StatusView{}), R"({"alert":null})"},
      {"a status alert",
       written(append_status_view,
               StatusView{StatusAlert{"Service stopped",
                                      "Start it to steer traffic.",
                                      {{"Service installed", true}, {"Driver running", false}}}}),
       R"({"alert":{"heading":"Service stopped","body":"Start it to steer traffic.","checks":[)"
       R"({"label":"Service installed","ok":true},{"label":"Driver running","ok":false}]}})"},
      {"no status checks", written(append_status_alert, StatusAlert{"h", "b", {}}),
       R"({"heading":"h","body":"b","checks":[]})"},
      {"empty activity page", written(append_activity_page_view, ActivityPageView{}),
       R"({"collapsed":[],"raw":[]})"},
      {"settings",
       written(append_settings_view,
               SettingsView{600, 5000, 60, 86400, 100, 200000, true, false, true}),
       R"({"activityRetentionSecs":600,"activityMaxRecords":5000,"retentionMinSecs":60,"retentionMaxSecs":86400,)"
       R"("recordsMin":100,"recordsMax":200000,"closeToTray":true,"hideSystemRules":false,"startWithWindows":true})"},
      {"offer", written(append_offer_view, OfferView{true}), R"({"show":true})"},
      {"theme light", written(append_theme_view, ThemeView{ThemeWire::Light}),
       R"({"preference":"light"})"},
      {"theme dark", written(append_theme_view, ThemeView{ThemeWire::Dark}),
       R"({"preference":"dark"})"},
      {"theme system", written(append_theme_view, ThemeView{}), R"({"preference":"system"})"},
      {"mode", written(append_mode_view, ModeView{"ready", std::nullopt}),
       R"({"mode":"ready","message":null})"},
      {"mode error",
       written(append_mode_view, ModeView{"error", "The data folder cannot be read."}),
       R"({"mode":"error","message":"The data folder cannot be read."})"},
      {"terms section", written(append_terms_section, TermsSection{"", {}}),
       R"({"heading":"","paragraphs":[]})"},
      {"a text that is not UTF-8", written(append_status_check, StatusCheck{"caf\xE9 \x01", true}),
       "{\"label\":\"caf\xEF\xBF\xBD \\u0001\",\"ok\":true}"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace says which record it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, c.expected);
  }
  // Infinity has no JSON form either and has to become null.
  const std::string infinite =
      written(append_activity_row, bare_row("i", 0, SubjectKind::App, "", ActionTone::Good, 0,
                                            -std::numeric_limits<double>::infinity(), ""));
  // The comma in the searched text makes sure that null is the whole value. The full row is
  // printed if it is not found.
  EXPECT_NE(infinite.find(R"("atMillis":null,)"), std::string::npos) << infinite;
}

// Covers what a byte comparison cannot: that the text is valid JSON at all, even if a golden file
// was saved from wrong output.
TEST(ViewRecords, EveryRecordIsOneLineOfJsonWithEveryKey) {
  for (const std::string& text : {written(append_rules_page_view, sample_rules_page()),
                                  written(append_activity_page_view, sample_activity_page())}) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The ordered type keeps keys as they were read. Plain nlohmann::json would sort them by name,
    // and the dump would differ from the text even for correct output.
    const auto doc = nlohmann::ordered_json::parse(text);
    // Numbers have to be in the form that dump() gives them as well: 1234.50 would come back as
    // 1234.5 and fail.
    EXPECT_EQ(doc.dump(), text);  // nothing but compact JSON, keys in the order written
  }
}

}  // namespace
}  // namespace pivane::core
