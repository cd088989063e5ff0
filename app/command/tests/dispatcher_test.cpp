/*
 * Sends page messages as text through the dispatcher and compares the returned effect as a whole
 * value, which checks replies byte for byte. Where the effect alone does not prove the outcome,
 * the tests also look at the files in the data folder, the captured log lines, the controller's
 * members or the simulated shell's open requests. Effects are only compared here, not carried out.
 * Each test gets its own machine, but the messages within one test share the controller and its
 * files, so their order matters.
 */
#include "app/command/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command/tests/dispatch_machine.hpp"
#include "app/core/app_state.hpp"
#include "app/core/start_with_windows.hpp"
#include "common/log.hpp"
#include "common/rules/store.hpp"
#include "platform/sim/sim_shell.hpp"

namespace pivane::command::testing {
namespace {

using namespace std::string_literals;

// The request id an effect answers, at once or through the worker it starts.
std::optional<std::uint64_t> answered_id(const PageEffect& effect) {
  // The member checks are made for each effect type at compile time. An effect with an id member
  // gives it directly; a reply carries its id only inside its JSON text, so that is parsed again.
  // An effect with neither gives nothing, which never equals the id that was sent.
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        if constexpr (requires { e.id; })
          return e.id;
        else if constexpr (requires { e.text; })
          return json::Json::parse(e.text).at("id").template get<std::uint64_t>();
        else
          return std::nullopt;
      },
      effect);
}

using Dispatcher = DispatchMachine;

TEST_F(Dispatcher, TypesOutsideTheTableAreAnsweredOnlyWithAnId) {
  // The lines checked at the end are logged at debug level, so the filter has to let that level
  // through.
  log::install(capture, log::Filter::parse("debug"));
  struct Case {
    std::string text;
    PageEffect effect;
  };
  // Each type is sent with an id and without one. Only the first form has someone waiting for an
  // answer, so the second yields no effect at all.
  const Case cases[] = {
      {R"({"id":9,"type":"fooBar"})",
       effect::Reply{R"({"id":9,"ok":false,"error":"unknown request: fooBar"})"}},
      {R"({"type":"fooBar"})", effect::None{}},
      // Byte for byte: the case of a known type counts.
      {R"({"id":9,"type":"Ready"})",
       effect::Reply{R"({"id":9,"ok":false,"error":"unknown request: Ready"})"}},
      {R"({"type":"Ready"})", effect::None{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send(c.text), c.effect);
  }
  EXPECT_TRUE(logged("DEBUG pivane::core::command: Unhandled page command: fooBar"));
  EXPECT_TRUE(logged("DEBUG pivane::core::command: Unhandled page command: Ready"));
}

TEST_F(Dispatcher, TextThatDoesNotReadIsDroppedWithAWarning) {
  // In turn: empty text, an object cut short, a message without a type, an array cut short, a byte
  // that is not valid UTF-8, and a repeated key. The fifth is an ordinary literal because a raw
  // string would keep the \xff escape as four characters. A repeated key at this level drops the
  // message, while one inside a payload is answered with an error.
  const std::string texts[] = {"",
                               "{",
                               R"({"id":1})",
                               "[1,2",
                               "{\"id\":1,\"type\":\"get\xff\"}",
                               R"({"id":1,"id":2,"type":"getSettings"})"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(send(text), PageEffect{effect::None{}});
  }
  // Counted rather than searched for, so that each text has to produce its own warning.
  std::size_t warnings = 0;
  for (const auto& line : capture->lines())
    if (line.starts_with("WARN pivane::core::command: Ignoring malformed page message: "))
      ++warnings;
  EXPECT_EQ(warnings, std::size(texts));
  EXPECT_FALSE(fs::exists(data("settings.json")));
}

TEST_F(Dispatcher, CommandsActWithOrWithoutAnIdAndAreNeverAnswered) {
  struct Case {
    std::string text;
    PageEffect effect;
  };
  // `ready` gives the same effect with and without an id, and the id 4 shows up in none of the
  // expected effects. The serviceControl action names nothing, so nothing is started for it.
  const Case cases[] = {
      {R"({"id":4,"type":"ready"})", effect::RefreshAll{}},
      {R"({"type":"ready"})", effect::RefreshAll{}},
      {R"({"id":4,"type":"quit"})", effect::Quit{}},
      {R"({"id":4,"type":"deleteRule","payload":{}})", effect::RefreshRules{}},
      {R"({"id":4,"type":"setTheme","payload":{"preference":"dark"}})", effect::ApplyTheme{}},
      {R"({"id":4,"type":"serviceControl","payload":{"action":"nope"}})", effect::None{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send(c.text), c.effect);
  }
  // ApplyTheme is also returned when the payload does not decode, so only the file shows that the
  // theme was really stored.
  EXPECT_EQ(file_json("settings.json").at("theme"), "dark");
}

TEST_F(Dispatcher, RequestsWithoutAnIdDoNothing) {
  // The payloads here are well formed, so it is the absent id that stops these requests and not a
  // decoding failure. Several of them would otherwise write a file or open a link.
  const std::string texts[] = {
      R"({"type":"getSettings"})",
      R"({"type":"setSettings","payload":{"activityRetentionSecs":120,"activityMaxRecords":500,"closeToTray":false,"hideSystemRules":true,"startWithWindows":true}})",
      R"({"type":"setUpdateChannel","payload":{"channel":"beta"}})",
      R"({"type":"answerStartWithWindowsOffer","payload":{"accept":false}})",
      R"({"type":"checkForUpdates"})",
      R"({"type":"listRunningApps"})",
      R"({"type":"openHelpLink","payload":{"link":"docs"}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(send(text), PageEffect{effect::None{}});
  }
  EXPECT_FALSE(fs::exists(data("settings.json")));
  EXPECT_FALSE(fs::exists(data("app-state.json")));
  // A help link that had been acted on would have left an open request in the simulated machine.
  EXPECT_TRUE(platform::sim::open_requests(sim.root()).empty());
}

// Every request type, sent with an id and a payload that decodes, is answered with that id
// exactly once: by the reply the effect posts, or by the worker it starts.
TEST_F(Dispatcher, EveryRequestWithAnIdIsAnsweredOnce) {
  // Pairs of type and payload text; an empty payload text means the message is sent without a
  // payload member.
  const std::vector<std::pair<std::string, std::string>> requests{
      {"getSettings", ""},
      {"setSettings",
       R"({"activityRetentionSecs":120,"activityMaxRecords":500,"closeToTray":true,"hideSystemRules":false,"startWithWindows":false})"},
      {"getTerms", ""},
      {"getHelp", ""},
      {"openHelpLink", R"({"link":"docs"})"},
      {"getFeedbackBadge", ""},
      {"getFeedbackForm", ""},
      {"sendFeedback", R"({"topic":"idea","message":"More themes","email":"","includeParts":[]})"},
      {"answerStartWithWindowsOffer", R"({"accept":false})"},
      {"enablePivane", R"({"startWithWindows":true})"},
      {"addGroup",
       R"({"matchType":"appPath","path":"","serviceName":"","packagedApp":"","name":""})"},
      {"saveRule", R"({"groupId":1,"addresses":"8.8.8.8","name":"","luid":"1","enabled":true})"},
      {"validateGroup", R"({"matchType":"appPath","path":"","serviceName":"","packagedApp":""})"},
      {"deriveName", R"({"path":"C:\\Tools\\tool.exe"})"},
      {"evaluateRule", R"({"addresses":"8.8.8.8","groupId":1})"},
      {"listServices", ""},
      {"listRunningApps", R"({"startOver":true})"},
      {"runningAppIcons", R"({"keys":["program:C:\\a.exe"]})"},
      {"listPackagedApps", R"({"seeded":"Contoso.App_8wekyb3d8bbwe"})"},
      {"pickExecutable", ""},
      {"pickFolder", ""},
      {"checkForUpdates", ""},
      {"setUpdateChannel", R"({"channel":"beta"})"},
      {"downloadUpdate", ""},
      {"installUpdate", ""},
  };
  // The 25 requests above and the 15 command types sent by the other tests add up to 40. A new
  // table entry fails this line, as a reminder to extend the list.
  EXPECT_EQ(command_table_size(), 40u);
  std::uint64_t id = 100;
  for (const auto& [type, payload] : requests) {
    SCOPED_TRACE(type);
    EXPECT_EQ(message_kind(type), MessageKind::Request);
    // The ids run from 101 to 125, a different one for each request, so an answer that carried
    // over an earlier id would be noticed.
    ++id;
    std::string text = R"({"id":)" + std::to_string(id) + R"(,"type":")" + type + '"';
    if (!payload.empty()) text += R"(,"payload":)" + payload;
    text += '}';
    const auto effect = send(text);
    EXPECT_EQ(answered_id(effect), id);
    if (auto reply = reply_text(effect)) {
      const auto parsed = json::Json::parse(*reply);
      // On two booleans != is an exclusive or: a reply holds a result or an error but never both.
      // An error counts as an answer, so a request the handler turns down still passes.
      EXPECT_TRUE(parsed.contains("result") != parsed.contains("error")) << *reply;
    }
  }
  // The inner parentheses are needed because braces do not shield commas from the preprocessor;
  // without them the macro would see too many arguments.
  EXPECT_EQ(send(R"({"id":7,"type":"listRunningApps","payload":{"startOver":true}})"),
            PageEffect{(effect::RunningApps{7, true})});
  EXPECT_EQ(send(R"({"id":7,"type":"listPackagedApps","payload":{"seeded":"A_b"}})"),
            PageEffect{(effect::StoreApps{"A_b", 7})});
  EXPECT_EQ(send(R"({"id":7,"type":"setUpdateChannel","payload":{"channel":"beta"}})"),
            PageEffect{(effect::Update{7, UpdateAction::ChannelChanged})});
  // The Update effect was only returned and not run, so the channel must have been stored while
  // the message was being dispatched.
  EXPECT_EQ(file_json("settings.json").at("update_channel"), "beta");
  EXPECT_EQ(send(R"({"id":7,"type":"enablePivane","payload":{"startWithWindows":true}})"),
            PageEffect{(effect::Enable{7, true})});
  // The s suffix makes the first operand a std::string, since the type in each pair is a plain
  // character pointer and two of those cannot be joined with +.
  for (const auto& [type, action] : {std::pair{"checkForUpdates", UpdateAction::Check},
                                     std::pair{"downloadUpdate", UpdateAction::Download},
                                     std::pair{"installUpdate", UpdateAction::Install}})
    EXPECT_EQ(send(R"({"id":7,"type":")"s + type + "\"}"), PageEffect{(effect::Update{7, action})});
}

TEST_F(Dispatcher, RunningAppIconsAreBoundedToWhatTheCacheKeeps) {
  // Builds a request with distinct keys numbered from 0, so the last key of a list of 4096 ends in
  // app4095.
  auto icons_text = [](std::size_t count) {
    json::Json keys = json::Json::array();
    for (std::size_t i = 0; i < count; ++i) keys.push_back("program:C:\\app" + std::to_string(i));
    return json::Json{{"id", 3}, {"type", "runningAppIcons"}, {"payload", {{"keys", keys}}}}.dump();
  };
  const auto at_bound = send(icons_text(kMaxIconKeys));
  ASSERT_TRUE(std::holds_alternative<effect::AppIcons>(at_bound));
  EXPECT_EQ(std::get<effect::AppIcons>(at_bound).keys.size(), kMaxIconKeys);
  // Checking the last key as well as the size shows that the end of the list arrives in place.
  EXPECT_EQ(std::get<effect::AppIcons>(at_bound).keys.back(), "program:C:\\app4095");
  // One key too many refuses the whole list instead of cutting it. The x delimiter is needed
  // because the expected text itself contains a closing parenthesis followed by a quote, which
  // would end a plain raw string.
  EXPECT_EQ(send(icons_text(kMaxIconKeys + 1)),
            PageEffect{effect::Reply{
                R"x({"id":3,"ok":false,"error":"too many icon keys (at most 4096)"})x"}});
}

// Each request whose payload does not decode is answered with the decoder's text and nothing
// added; where the table says so the refresh still follows, and the workers of the lists
// still start with their defaults.
TEST_F(Dispatcher, PayloadsThatDoNotDecode) {
  struct Case {
    std::string text;
    PageEffect effect;
  };
  // The text is inserted without escaping, so a case whose message holds quotes has to pass them
  // already escaped, as the one with \"yes\" does.
  auto error = [](std::uint64_t id, std::string_view text) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":")" + std::string(text) +
           "\"}";
  };
  // An absent payload is reported as null. For setSettings the bad -1 is reported rather than the
  // members that are absent, because failed conversions come first. The empty array for
  // enablePivane is read by position, so it fails on its length. The list requests with id 3 still
  // start their workers, with false, no keys or no family in place of what did not decode.
  const Case cases[] = {
      {R"({"id":2,"type":"saveRule"})",
       effect::ReplyAndRefreshRules{
           error(2, "invalid type: null, expected struct SaveRulePayload")}},
      {R"({"id":2,"type":"setSettings","payload":{"activityRetentionSecs":-1}})",
       effect::ReplyAndRefreshRules{error(2, "invalid value: integer `-1`, expected u32")}},
      {R"({"id":2,"type":"addGroup","payload":{"matchType":"app"}})",
       effect::ReplyAndRefreshRules{error(2,
                                          "unknown variant `app`, expected one of `appPath`, "
                                          "`folderPath`, `service`, `packagedApp`")}},
      {R"({"id":2,"type":"openHelpLink","payload":{"link":"home"}})",
       effect::Reply{error(2, "unknown variant `home`, expected `docs` or `multipleInterfaces`")}},
      {R"({"id":2,"type":"sendFeedback","payload":{"message":5}})",
       effect::Reply{error(2, "invalid type: integer `5`, expected a string")}},
      {R"({"id":2,"type":"answerStartWithWindowsOffer","payload":{"accept":"yes"}})",
       effect::Reply{error(2, R"(invalid type: string \"yes\", expected a boolean)")}},
      {R"({"id":2,"type":"enablePivane","payload":[]})",
       effect::Reply{error(2, "invalid length 0, expected struct EnablePayload with 1 element")}},
      {R"({"id":2,"type":"validateGroup","payload":{"matchType":5}})",
       effect::Reply{error(2, "invalid type: integer `5`, expected string or map")}},
      {R"({"id":2,"type":"deriveName","payload":{}})",
       effect::Reply{error(2, "missing field `path`")}},
      {R"({"id":2,"type":"evaluateRule","payload":{"addresses":"1.1.1.1","groupId":1.5}})",
       effect::Reply{error(2, "invalid type: floating point `1.5`, expected u32")}},
      {R"({"id":2,"type":"setUpdateChannel","payload":{"channel":"nightly"}})",
       effect::Reply{error(2, "unknown variant `nightly`, expected `beta` or `stable`")}},
      {R"({"id":2,"type":"setSettings","payload":{"a":1,"a":2}})",
       effect::ReplyAndRefreshRules{error(2, "duplicate field `a`")}},
      {R"({"id":3,"type":"listRunningApps"})", effect::RunningApps{3, false}},
      {R"({"id":3,"type":"listRunningApps","payload":{"startOver":1}})",
       effect::RunningApps{3, false}},
      {R"({"id":3,"type":"runningAppIcons","payload":{"keys":"x"}})", effect::AppIcons{{}, 3}},
      {R"({"id":3,"type":"listPackagedApps","payload":7})", effect::StoreApps{std::nullopt, 3}},
      // Commands drop the payload and still refresh.
      {R"({"type":"setTheme","payload":{"preference":"blue"}})", effect::ApplyTheme{}},
      {R"({"type":"setSelection","payload":{"kind":"nowhere"}})", effect::None{}},
      {R"({"type":"setActivityColumns","payload":{"columns":[1]}})", effect::PushActivityColumns{}},
      {R"({"type":"toggleSection","payload":{"groupId":"1"}})", effect::RefreshRules{}},
      {R"({"type":"toggleFeed","payload":null})", effect::RefreshRules{}},
      {R"({"type":"deleteGroup","payload":{"groupId":-3}})", effect::RefreshRules{}},
      {R"({"type":"renameGroup","payload":{"groupId":1}})", effect::RefreshRules{}},
      {R"({"type":"retargetRule","payload":{"groupId":1,"ruleId":1}})", effect::RefreshRules{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send(c.text), c.effect);
  }
  // The effects of the failed commands look like those of successful ones, so the absent files are
  // what shows that nothing was changed.
  EXPECT_FALSE(fs::exists(data("settings.json"))) << "no failed payload saves anything";
  EXPECT_FALSE(fs::exists(data("app-state.json")));
  EXPECT_FALSE(fs::exists(data("rules.json")));
}

TEST_F(Dispatcher, MalformedServiceControlIsLoggedAsAWarning) {
  EXPECT_EQ(send(R"({"type":"serviceControl","payload":{"action":"pause"}})"),
            PageEffect{effect::None{}});
  // A command has no reply, so the log is where the decoder's text ends up, placed unchanged after
  // the name of the command.
  EXPECT_TRUE(logged(
      "WARN pivane::core::command: Ignoring malformed serviceControl: unknown variant `pause`, "
      "expected one of `start`, `stop`, `restart`"));
}

TEST_F(Dispatcher, ModeCommands) {
  EXPECT_EQ(send(R"({"type":"acceptTerms"})"), PageEffect{effect::RefreshAll{}});
  // The same version number that getTerms reports in the last test; the two have to move together
  // when the terms change.
  EXPECT_EQ(file_json("app-state.json").at("accepted_terms_version"), 3);
  EXPECT_EQ(send(R"({"type":"finishWelcome"})"), PageEffect{effect::RefreshAll{}});
  EXPECT_EQ(file_json("app-state.json").at("welcome_seen"), true);
  // Unlike the two steps before it, this one asks for no refresh although it changes the mode, so
  // the mode is checked on the controller and the flag in the file.
  EXPECT_EQ(send(R"({"type":"completeOnboarding"})"), PageEffect{effect::None{}});
  EXPECT_EQ(app.app_mode, core::AppMode::Ready);
  EXPECT_EQ(file_json("app-state.json").at("onboarding_complete"), true);
}

TEST_F(Dispatcher, SelectionIsStoredAndPushedOnlyByALaterRefresh) {
  EXPECT_EQ(send(R"({"type":"setSelection","payload":{"kind":"app","id":3}})"),
            PageEffect{effect::None{}});
  // A braced list whose elements are pairs starting with a string becomes a JSON object, not an
  // array.
  EXPECT_EQ(file_json("app-state.json").at("selection"), (json::Json{{"kind", "app"}, {"id", 3}}));
  // The pushed text is built from the selection loaded back out of the state files, so this also
  // shows that the stored form can be read again.
  EXPECT_EQ(build_push_text(kSelectionChannel, core::load_saved_selection(app.state_files())),
            R"({"channel":"selection","payload":{"kind":"app","id":3}})");
}

TEST_F(Dispatcher, ActivityColumnsReplaceTheStoredMap) {
  // The second map shares no key with the first, so a merge would leave appLabel and count behind.
  // The last step shows that an empty map clears the columns rather than being ignored.
  const std::pair<std::string, std::string> steps[] = {
      {R"({"appLabel":true,"count":false})", R"({"appLabel":true,"count":false})"},
      {R"({"action":true})", R"({"action":true})"},
      {R"({})", R"({})"},
  };
  for (const auto& [columns, pushed] : steps) {
    SCOPED_TRACE(columns);
    EXPECT_EQ(send(R"({"type":"setActivityColumns","payload":{"columns":)" + columns + "}}"),
              PageEffect{effect::PushActivityColumns{}});
    EXPECT_EQ(file_json("app-state.json").at("activity_columns"), json::Json::parse(pushed));
    // This comparison is on text, so the expected maps have to list their keys in the order the
    // push writes them.
    EXPECT_EQ(
        build_push_text(kActivityColumnsChannel, core::load_activity_columns(app.state_files())),
        R"({"channel":"activityColumns","payload":)" + pushed + "}");
  }
}

// A map past the bound is refused whole and logged; what the user had stays, and the stored
// columns are pushed back.
TEST_F(Dispatcher, ActivityColumnsPastTheBoundAreRefusedAndTheStateKept) {
  // Terms, onboarding and one column are stored first, so that each refusal below has something it
  // could damage.
  EXPECT_EQ(send(R"({"type":"acceptTerms"})"), PageEffect{effect::RefreshAll{}});
  EXPECT_EQ(send(R"({"type":"completeOnboarding"})"), PageEffect{effect::None{}});
  EXPECT_EQ(send(R"({"type":"setActivityColumns","payload":{"columns":{"count":false}}})"),
            PageEffect{effect::PushActivityColumns{}});
  const auto columns_of = [](int n, std::size_t key_bytes) {
    json::Json map = json::Json::object();
    for (int i = 0; i < n; ++i) {
      std::string key = "column" + std::to_string(i);
      // Pads the key up to key_bytes and never shortens it: 0 leaves "column0" as it is, while
      // 10000 adds 9993 letters. The number stands before the padding, which keeps the keys
      // distinct.
      key.resize(std::max(key.size(), key_bytes), 'x');
      map[key] = true;
    }
    return map.dump();
  };
  struct Case {
    std::string name;
    std::string columns;
    std::string warning;
  };
  // 65 is the first count past the limit and 40,000 is far beyond it. The third map has a single
  // column, so only the length of its key can be the reason for refusal.
  const Case cases[] = {
      {"40,000 keys", columns_of(40000, 0), "too many columns (40000, at most 64)"},
      {"65 keys", columns_of(65, 0), "too many columns (65, at most 64)"},
      {"a 10,000-byte key", columns_of(1, 10000), "a column key of 10000 bytes (at most 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(R"({"type":"setActivityColumns","payload":{"columns":)" + c.columns + "}}"),
              PageEffect{effect::PushActivityColumns{}});
    EXPECT_TRUE(logged("WARN pivane::core::command: Refused the activity columns: " + c.warning));
    const auto state = file_json("app-state.json");
    // Still the map from before the loop, so nothing of the refused columns was stored, not even
    // the first 64.
    EXPECT_EQ(state.at("activity_columns"), json::Json::parse(R"({"count":false})"));
    EXPECT_EQ(state.at("accepted_terms_version"), 3);
    EXPECT_EQ(state.at("onboarding_complete"), true);
  }
  // 64 short keys are still taken.
  EXPECT_EQ(
      send(R"({"type":"setActivityColumns","payload":{"columns":)" + columns_of(64, 64) + "}}"),
      PageEffect{effect::PushActivityColumns{}});
  // Here both limits are met exactly: 64 columns with keys of 64 bytes each.
  EXPECT_EQ(file_json("app-state.json").at("activity_columns").size(), 64u);
  // Read through the application's own loader, which shows that the fullest map allowed does not
  // make the state file unreadable.
  EXPECT_EQ(core::load_app_state(app.state_files()).accepted_terms_version, 3u);
}

// A state file past the reader's bound (as an older build could write) is kept as a copy
// and logged before the next write replaces it, like any other file that does not read.
TEST_F(Dispatcher, AStateFileTooLargeToReadIsKeptBeforeItIsReplaced) {
  std::string big = R"({"accepted_terms_version":3,"activity_columns":{)";
  // The first placeholder puts a comma before every entry but the first. Each entry takes 18 bytes
  // plus its comma, so 60,000 of them come to about 1.14 million bytes.
  for (int i = 0; i < 60000; ++i) big += fmt::format(R"({}"column{:05}":true)", i ? "," : "", i);
  big += "}}";
  // 1 << 20 is 1,048,576 bytes. Stops the test if the built text ever became smaller, as the
  // checks below would then no longer concern an oversized file.
  ASSERT_GT(big.size(), 1u << 20);
  put("app-state.json", big);
  // Finishing onboarding has to store a flag, which is the write that would otherwise replace the
  // oversized file.
  EXPECT_EQ(send(R"({"type":"completeOnboarding"})"), PageEffect{effect::None{}});
  std::vector<fs::path> copies;
  // The copy's name has an ending the test does not predict, so it is found by its prefix.
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("app-state.json.bad-")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy is compared in full, so a shortened one would fail.
  EXPECT_EQ(file(copies[0].filename().string()), big);
  EXPECT_TRUE(logged("did not read as the app state; kept it as"));
  EXPECT_EQ(file_json("app-state.json").at("onboarding_complete"), true);
}

// Outside text goes into log lines and error replies cut to a bound, with its full length.
TEST_F(Dispatcher, OutsideTextIsCutInLogsAndReplies) {
  log::install(capture, log::Filter::parse("debug"));
  const std::string digits(5000, '7');
  // 1 << 20 letters, the 1048576 that the expected texts for an unknown type name.
  const std::string huge(1 << 20, 'q');
  struct Case {
    std::string name;
    std::string text;
    std::string said;  // the full length the log line or the reply tells
    bool replied;
  };
  // The first and last cases leave the number out of the expected text. For the quoted payload the
  // length covers the decoder's words around the letters too, so it is not simply 1048576.
  const Case cases[] = {
      {"a 5,000-digit id", R"({"id":)" + digits + R"(,"type":"getSettings"})", "bytes in all)",
       false},
      {"an unknown type of 1 MB with an id", R"({"id":4,"type":")" + huge + R"("})",
       "(1048576 bytes in all)", true},
      {"an unknown type of 1 MB without one", R"({"type":")" + huge + R"("})",
       "(1048576 bytes in all)", false},
      {"a payload quoting 1 MB",
       R"({"id":5,"type":"answerStartWithWindowsOffer","payload":{"accept":")" + huge + R"("}})",
       "bytes in all)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps the lines of earlier cases, so their count is noted here and that many are
    // dropped from the front of the copy below.
    const auto before = capture->lines().size();
    const auto effect = send(c.text);
    const auto reply = reply_text(effect);
    EXPECT_EQ(reply.has_value(), c.replied);
    if (reply) {
      // 400 is a ceiling chosen well above the cut text plus its surroundings, not the exact
      // length at which text is cut. The uncut input would exceed it many times over.
      EXPECT_LT(reply->size(), 400u) << reply->substr(0, 400);
      EXPECT_NE(reply->find(c.said), std::string::npos) << *reply;
    }
    auto lines = capture->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // Without a reply the log is the only trace of the message, so there must be at least one new
    // line. It also lets back() be called further down.
    if (!c.replied) {
      ASSERT_FALSE(lines.empty());
    }
    // Applies to replied cases as well: a reply that was cut does not excuse a log line that was
    // not.
    for (const auto& line : lines) EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    if (!c.replied) {
      EXPECT_NE(lines.back().find(c.said), std::string::npos) << lines.back().substr(0, 400);
    }
  }
}

TEST_F(Dispatcher, ThemeThatNamesNothingSavesNothingAndStillApplies) {
  // Starts from light, which is neither the refused name nor the one set afterwards, so both a
  // wrong save and a missing one would show.
  put("settings.json", R"({"theme":"light"})");
  EXPECT_EQ(send(R"({"type":"setTheme","payload":{"preference":"sepia"}})"),
            PageEffect{effect::ApplyTheme{}});
  // Compared as raw text, so even rewriting the same theme in another layout would fail.
  EXPECT_EQ(file("settings.json"), R"({"theme":"light"})");
  EXPECT_EQ(send(R"({"type":"setTheme","payload":{"preference":"system"}})"),
            PageEffect{effect::ApplyTheme{}});
  EXPECT_EQ(file_json("settings.json").at("theme"), "system");
}

TEST_F(Dispatcher, TogglingASectionNeedsAKnownKey) {
  // The group is put straight into the configuration. The two messages below then differ only in
  // their section key, so the key alone explains the different outcome.
  app.rules_config->config.rule_groups.push_back(
      rules::RuleGroup{.id = 1, .group_match_type = rules::AppPath{R"(C:\Tools\tool.exe)"}});
  EXPECT_EQ(send(R"({"type":"toggleSection","payload":{"groupId":1,"section":"category:Lan"}})"),
            PageEffect{effect::RefreshRules{}});
  // The refresh is returned either way, so the controller's own list has to show that the unknown
  // key changed nothing.
  EXPECT_TRUE(app.sections.empty());
  EXPECT_EQ(send(R"({"type":"toggleSection","payload":{"groupId":1,"section":"catchall"}})"),
            PageEffect{effect::RefreshRules{}});
  // The list was empty before, so this single entry for group 1 comes from the toggle just sent.
  EXPECT_EQ(app.sections,
            (std::vector<core::SectionState>{{1, core::RulesSection::catchall(), false}}));
}

TEST_F(Dispatcher, HelpLinksOpenThroughTheShell) {
  EXPECT_EQ(
      send(R"({"id":5,"type":"openHelpLink","payload":{"link":"multipleInterfaces"}})"),
      PageEffect{effect::Reply{
          R"({"id":5,"ok":true,"result":{"opened":true,"message":null,"address":"https://pivane.app/docs/multiple-network-interfaces"}})"}});
  // The second link uses the one-key object form, which takes the other path through
  // decode_unit_variant and has to reach the same handler.
  EXPECT_EQ(
      send(R"({"id":6,"type":"openHelpLink","payload":{"link":{"docs":null}}})"),
      PageEffect{effect::Reply{
          R"({"id":6,"ok":true,"result":{"opened":true,"message":null,"address":"https://pivane.app/docs"}})"}});
  const auto opens = platform::sim::open_requests(sim.root());
  // Two replies must mean two opens. The test stops here if they do not, since the next lines
  // index into the list.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].target, "https://pivane.app/docs/multiple-network-interfaces");
  EXPECT_EQ(opens[1].target, "https://pivane.app/docs");
}

TEST_F(Dispatcher, HelpAndTermsAreAnsweredFromLocalData) {
  // Stops at the assertion below if the effect is not a reply, because the optional is
  // dereferenced right after it.
  const auto help = reply_text(send(R"({"id":1,"type":"getHelp"})"));
  ASSERT_TRUE(help);
  const auto result = json::Json::parse(*help).at("result");
  EXPECT_EQ(result.at("docsLabel"), "pivane.app/docs");
  EXPECT_EQ(result.at("supportEmail"), "support@pivane.app");
  const auto terms = reply_text(send(R"({"id":2,"type":"getTerms"})"));
  ASSERT_TRUE(terms);
  // Only the beginning is compared, up to the opening of the sections, so the wording of the terms
  // can change without touching this test while the title, version and date cannot.
  EXPECT_TRUE(terms->starts_with(
      R"({"id":2,"ok":true,"result":{"title":"Pivane End User License Agreement","version":3,"effectiveDate":"20 November 2026","sections":[)"))
      << *terms;
}

}  // namespace
}  // namespace pivane::command::testing
