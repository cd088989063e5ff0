/*
 * Checks that the setting in settings.json, the program's entry under the Run key and Task
 * Manager's mark under the StartupApproved key are brought into agreement. The start-up sync lets
 * a turned-off mark switch the setting off, then writes or removes the entry and clears the mark;
 * applying a choice saves the setting first and then sets the entry. The offer to start with
 * Windows is checked as well, with its answer kept in app-state.json. Registry faults come from a
 * wrapper around the sim registry, and failed saves from a folder placed where the temporary file
 * should go. State carries over between the steps of a test, so their order matters.
 */
#include "app/core/start_with_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_registry.hpp"

namespace pivane::core {
namespace {

using platform::RegType;
using platform::RegValue;

constexpr std::string_view kProgram = R"(C:\Program Files\Pivane\pivane.exe)";
// This is kProgram in quotes with the switch added, so the two constants must change together.
constexpr std::string_view kCommand = R"("C:\Program Files\Pivane\pivane.exe" --startup)";
constexpr std::string_view kTurnedOffLine =
    "INFO pivane::core::start_with_windows: Pivane was turned off in Task Manager's Startup tab, "
    "so it no longer starts with Windows";

RegValue binary(std::vector<std::uint8_t> bytes) { return {RegType::Binary, std::move(bytes)}; }
// Task Manager's mark: a first byte and eleven more (the time it was turned off).
RegValue mark(std::uint8_t first) {
  // Byte 5 is set so that the tail is not all zero; in the cases below the first byte decides
  // whether a mark of this length means off.
  std::vector<std::uint8_t> bytes(12, 0);
  bytes[0] = first;
  bytes[5] = 0x9c;
  return binary(std::move(bytes));
}

// The sim registry with chosen operations refused as access denied.
class FailingRegistry final : public platform::Registry {
 public:
  // Holds a reference only, so the wrapped registry must outlive this object. Operations that are
  // not refused reach it unchanged.
  explicit FailingRegistry(platform::Registry& inner) : inner_(inner) {}
  bool fail_reads = false;
  bool fail_writes = false;
  // A key must equal an entry in full; a subkey of a listed key is not refused. The views own no
  // text, so they must point at strings that live long enough, such as the key constants.
  std::vector<std::string_view> fail_deletes_under;  // full key texts

  Result<RegValue> get_value(std::string_view key, std::string_view name) const override {
    // A refusal returns before the inner registry is asked, so the stored values stay as they
    // were.
    if (fail_reads) return fail(Error::os(win32::kAccessDenied));
    return inner_.get_value(key, name);
  }
  Result<> set_value(std::string_view key, std::string_view name, const RegValue& value) override {
    if (fail_writes) return fail(Error::os(win32::kAccessDenied));
    return inner_.set_value(key, name, value);
  }
  Result<> delete_value(std::string_view key, std::string_view name) override {
    if (std::ranges::find(fail_deletes_under, key) != fail_deletes_under.end())
      return fail(Error::os(win32::kAccessDenied));
    return inner_.delete_value(key, name);
  }
  Result<> create_key(std::string_view key) override { return inner_.create_key(key); }
  Result<> delete_key(std::string_view key) override { return inner_.delete_key(key); }
  Result<std::vector<std::string>> subkeys(std::string_view key) const override {
    return inner_.subkeys(key);
  }
  Result<std::vector<std::string>> value_names(std::string_view key) const override {
    return inner_.value_names(key);
  }

 private:
  platform::Registry& inner_;
};

// Each test runs with a neighbour's entry and mark in place, and TearDown checks that both came
// through unchanged. The helpers read and write the sim registry directly, so they see its real
// contents even while a FailingRegistry is refusing the code under test.
class StartWithWindows : public rules::testing::RulesStoreTest {
 protected:
  void SetUp() override {
    RulesStoreTest::SetUp();
    // Other programs' entries beside ours, which nothing here may touch.
    ASSERT_TRUE(registry.set_value(kRunKey, "ContosoVPN", RegValue::sz("vpn.exe /tray")));
    ASSERT_TRUE(registry.set_value(kStartupApprovedKey, "ContosoVPN", mark(2)));
  }
  void TearDown() override {
    // The check comes before the base class tears down, while the fixture is still whole.
    EXPECT_EQ(registry.get_value(kRunKey, "ContosoVPN").value(), RegValue::sz("vpn.exe /tray"));
    EXPECT_EQ(registry.get_value(kStartupApprovedKey, "ContosoVPN").value(), mark(2));
    RulesStoreTest::TearDown();
  }

  // Passing std::nullopt stands for a program whose own path could not be found. This overload
  // uses the plain sim registry; the other takes one that can refuse.
  StartupPorts ports(std::optional<std::string> program = std::string(kProgram)) {
    return ports(registry, std::move(program));
  }
  StartupPorts ports(platform::Registry& reg,
                     std::optional<std::string> program = std::string(kProgram)) {
    return {reg, files, env, clock, std::move(program)};
  }
  // Gives nullopt for a missing value, but accepts only "file not found" as missing. Any other
  // error fails the test, so a broken read cannot pass for a removed entry.
  std::optional<RegValue> ours(std::string_view key) {
    auto value = registry.get_value(key, kStartupValueName);
    if (!value) {
      EXPECT_EQ(value.error().os_code(), win32::kFileNotFound) << value.error().chain();
      return std::nullopt;
    }
    return *value;
  }
  // Hides the base fixture's put for files: inside this class, put writes our value under a
  // registry key.
  void put(std::string_view key, const RegValue& value) {
    ASSERT_TRUE(registry.set_value(key, kStartupValueName, value));
  }
  // Starts from default settings, so the other fields in the file are reset as well.
  void set_setting(bool on) {
    AppSettings settings;
    settings.start_with_windows = on;
    ASSERT_TRUE(save_settings(files, env, clock, settings));
  }
  bool setting() { return load_settings(files, env).start_with_windows; }

  // The initializer uses the fixture's sim, so the base part has to be built first. The registry
  // then lasts for one test and is shared by the loop cases in it.
  platform::sim::SimRegistry registry{sim.root().registry_file()};
};

TEST_F(StartWithWindows, TheStartUpSyncFollowsTheSettingAndTaskManagersMark) {
  struct Case {
    const char* what;
    bool on;
    std::optional<RegValue> run;
    std::optional<RegValue> mark;
    bool on_after;
    bool run_after;  // holds the current command
    std::vector<std::string> logs;
  };
  // An entry with another path shows whether the sync really rewrites the command or just leaves
  // what it finds.
  const RegValue stale = RegValue::sz(R"("C:\Old Place\pivane.exe" --startup)");
  // One byte longer than mark() makes. Its first byte would mean off if the length were ignored.
  std::vector<std::uint8_t> long_odd(13, 0);
  long_odd[0] = 3;
  // A binary mark starting with 1 or 3 means turned off, and one byte is enough; a first byte of 2
  // leaves the setting on. A mark that is empty, longer than 12 bytes or not of binary type is
  // ignored, even when it holds a 3. With the setting already off, a mark of 3 is no news, so
  // nothing is logged.
  const Case cases[] = {
      {"on, no mark, no entry yet", true, std::nullopt, std::nullopt, true, true, {}},
      {"on, no mark, moved program", true, stale, std::nullopt, true, true, {}},
      {"on, mark 2", true, stale, mark(2), true, true, {}},
      {"on, mark 3", true, stale, mark(3), false, false, {std::string(kTurnedOffLine)}},
      {"on, mark 3 and no entry",
       true,
       std::nullopt,
       mark(3),
       false,
       false,
       {std::string(kTurnedOffLine)}},
      {"on, one byte 1", true, stale, binary({1}), false, false, {std::string(kTurnedOffLine)}},
      {"on, mark longer than 12 bytes", true, stale, binary(long_odd), true, true, {}},
      {"on, empty mark", true, stale, binary({}), true, true, {}},
      {"on, mark a number", true, stale, RegValue::dword(3), true, true, {}},
      {"on, mark bytes of no type",
       true,
       stale,
       RegValue{RegType::None, std::vector<std::uint8_t>{3}},
       true,
       true,
       {}},
      {"off, entry and mark",
       false,
       RegValue::sz(std::string(kCommand)),
       mark(2),
       false,
       false,
       {}},
      {"off, mark 3", false, std::nullopt, mark(3), false, false, {}},
      {"off, stale entry", false, stale, std::nullopt, false, false, {}},
      {"off, nothing there", false, std::nullopt, std::nullopt, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one registry, so what the last one left is deleted first. Those results are
    // dropped because the value may well be missing.
    set_setting(c.on);
    (void)registry.delete_value(kRunKey, kStartupValueName);
    (void)registry.delete_value(kStartupApprovedKey, kStartupValueName);
    if (c.run) put(kRunKey, *c.run);
    if (c.mark) put(kStartupApprovedKey, *c.mark);
    // The log grows through the whole test; this count marks where the current case's lines begin.
    const auto logged = logs().size();

    sync_start_with_windows(ports());

    EXPECT_EQ(setting(), c.on_after);
    EXPECT_EQ(ours(kRunKey),
              c.run_after ? std::optional(RegValue::sz(std::string(kCommand))) : std::nullopt);
    // The mark goes in every case, also when it was ignored or the setting was off.
    EXPECT_EQ(ours(kStartupApprovedKey), std::nullopt);
    const auto lines = logs();
    EXPECT_EQ(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
              c.logs);
  }
}

TEST_F(StartWithWindows, TurningOffInTaskManagerIsTakenOnce) {
  set_setting(true);
  put(kRunKey, RegValue::sz(std::string(kCommand)));
  put(kStartupApprovedKey, mark(3));
  sync_start_with_windows(ports());
  // Task Manager keeps its mark for an entry it has seen; the next start finds the setting
  // off and only clears up.
  put(kStartupApprovedKey, mark(3));
  sync_start_with_windows(ports());
  EXPECT_FALSE(setting());
  EXPECT_EQ(ours(kRunKey), std::nullopt);
  EXPECT_EQ(ours(kStartupApprovedKey), std::nullopt);
  // A single line after two syncs shows that the second one did not report the turning-off again.
  EXPECT_EQ(logs(), std::vector<std::string>{std::string(kTurnedOffLine)});
}

TEST_F(StartWithWindows, TheCommandQuotesThePath) {
  struct Case {
    std::string path;
    std::string command;
  };
  // The quotes are there with or without spaces in the path. The last path holds UTF-8 bytes
  // (\xc3\xa9 is é), which must reach the entry unchanged.
  const Case cases[] = {
      {R"(C:\Users\Ana Maria\My Apps\pivane.exe)",
       R"("C:\Users\Ana Maria\My Apps\pivane.exe" --startup)"},
      {R"(C:\Pivane\pivane.exe)", R"("C:\Pivane\pivane.exe" --startup)"},
      {"C:\\Programme\\Pivane \xc3\xa9t\xc3\xa9\\pivane.exe",
       "\"C:\\Programme\\Pivane \xc3\xa9t\xc3\xa9\\pivane.exe\" --startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The choice is passed in directly, so the saved setting plays no part. Each round overwrites
    // the entry of the one before.
    ASSERT_TRUE(set_start_with_windows(ports(c.path), true));
    EXPECT_EQ(ours(kRunKey), RegValue::sz(c.command));
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(StartWithWindows, TheCommandsLengthCountsUtf16UnitsWithTheNul) {
  // `"C:\é\😀.exe" --startup`: 23 UTF-16 units, 24 with the NUL, though 26 UTF-8 bytes.
  const std::string path = "C:\\\xc3\xa9\\\xf0\x9f\x98\x80.exe";
  struct Case {
    std::size_t max_units;
    bool fits;
  };
  // The limit includes the NUL, so 24 just fits and 23 is one short. Counting UTF-8 bytes would
  // give 27 and wrongly refuse the first case.
  const Case cases[] = {{24, true}, {23, false}, {kMaxSignInCommandUnits, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_units);
    auto command = sign_in_command(path, c.max_units);
    ASSERT_EQ(command.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(*command, "\"" + path + "\" --startup");
    } else {
      // The text stands alone: the command is refused by its length, with no system error beneath
      // it.
      EXPECT_EQ(command.error().texts(), std::vector<std::string>{"sign-in command too long"});
    }
  }
}

TEST_F(StartWithWindows, EachFailureHasItsText) {
  FailingRegistry failing(registry);
  struct Case {
    const char* what;
    bool on;
    bool fail_writes;
    std::vector<std::string_view> fail_deletes_under;
    std::string message;
    bool run_after;
    bool mark_after;
  };
  // The rows pin the order of steps: the entry is written or removed first, the mark is cleared
  // second, and the first failure stops the rest. So a refused write leaves the mark in place,
  // while a refused clearing finds the entry already written or already gone.
  const Case cases[] = {
      {"writing the entry", true, true, {}, "could not write the sign-in entry", true, true},
      {"clearing the mark after writing",
       true,
       false,
       {kStartupApprovedKey},
       "could not clear Task Manager's mark",
       true,
       true},
      {"removing the entry",
       false,
       false,
       {kRunKey},
       "could not remove the sign-in entry",
       true,
       true},
      {"clearing the mark after removing",
       false,
       false,
       {kStartupApprovedKey},
       "could not clear Task Manager's mark",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have removed either value, so both are planted again.
    put(kRunKey, RegValue::sz("stale"));
    put(kStartupApprovedKey, mark(2));
    failing.fail_writes = c.fail_writes;
    failing.fail_deletes_under = c.fail_deletes_under;

    auto set = set_start_with_windows(ports(failing), c.on);

    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), c.message);
    EXPECT_EQ(set.error().os_code(), win32::kAccessDenied);
    // Two texts: the step that failed, then the system error under it, whose code stays readable
    // through os_code().
    EXPECT_EQ(set.error().texts().size(), 2u) << set.error().chain();
    EXPECT_EQ(ours(kRunKey).has_value(), c.run_after);
    EXPECT_EQ(ours(kStartupApprovedKey).has_value(), c.mark_after);
  }

  // No program path: the text alone, and the registry stays as it is.
  put(kRunKey, RegValue::sz("stale"));
  auto no_path = set_start_with_windows(ports(std::nullopt), true);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().texts(), std::vector<std::string>{"could not find Pivane's own path"});
  EXPECT_EQ(ours(kRunKey), RegValue::sz("stale"));
  // This mark is left from the last loop case, where clearing it was refused. Reordering the table
  // can break this line.
  EXPECT_EQ(ours(kStartupApprovedKey), mark(2));
  // Setting the entry only returns its errors; the logging is done by the sync.
  EXPECT_TRUE(logs().empty());
}

TEST_F(StartWithWindows, DeletingAMissingValueOrKeyIsSuccess) {
  // The Run key exists here, thanks to the neighbour's entry, but our value does not. The next
  // call names a key that is not there at all.
  EXPECT_TRUE(delete_startup_value(registry, kRunKey));
  EXPECT_TRUE(delete_startup_value(
      registry, R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\NoSuchKey)"));
  put(kRunKey, RegValue::sz(std::string(kCommand)));
  EXPECT_TRUE(delete_startup_value(registry, kRunKey));
  EXPECT_EQ(ours(kRunKey), std::nullopt);

  FailingRegistry failing(registry);
  failing.fail_deletes_under = {kRunKey};
  // Our value is already gone by now, yet the refusal comes first, so "access denied" must not be
  // taken for "missing".
  auto refused = delete_startup_value(failing, kRunKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win32::kAccessDenied);
  // The error comes back bare. The text naming the step is added by set_start_with_windows, which
  // is why its errors hold two.
  EXPECT_EQ(refused.error().texts().size(), 1u);
}

// One long sequence in which later steps rely on the setting, entry and mark left by earlier ones.
// Moving or removing a step changes what the next one starts from.
TEST_F(StartWithWindows, TheStartUpSyncLogsEachFailure) {
  FailingRegistry failing(registry);
  // Copying the log first makes both iterators belong to the same vector.
  auto lines_since = [&](std::size_t from) {
    const auto lines = logs();
    return std::vector(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  };

  // Updating the entry.
  set_setting(true);
  failing.fail_writes = true;
  sync_start_with_windows(ports(failing));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0],
            "WARN pivane::core::start_with_windows: Could not update Pivane's sign-in entry: could "
            "not write the sign-in entry: " +
                Error::os(win32::kAccessDenied).chain());
  failing.fail_writes = false;

  // A mark that cannot be read is no turning-off.
  put(kStartupApprovedKey, mark(3));
  failing.fail_reads = true;
  sync_start_with_windows(ports(failing));
  EXPECT_TRUE(setting());
  EXPECT_EQ(ours(kRunKey), RegValue::sz(std::string(kCommand)));
  EXPECT_EQ(ours(kStartupApprovedKey), std::nullopt);
  // Still the one line from the refused write: the unreadable mark is treated as no mark, without
  // a warning.
  EXPECT_EQ(logs().size(), 1u);
  failing.fail_reads = false;

  // Turning off, with the setting not saved: the registry is not touched.
  put(kStartupApprovedKey, mark(3));
  // A folder with the temporary file's name makes the save fail, whatever the registry does.
  std::filesystem::create_directories(data("settings.json.tmp"));
  auto from = logs().size();
  sync_start_with_windows(ports(failing));
  auto lines = lines_since(from);
  // The turning-off is logged before the save is tried, so its line appears even when the save
  // then fails.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kTurnedOffLine);
  // Only the start is compared, because the rest is the file error's own text.
  EXPECT_TRUE(
      lines[1].starts_with("WARN pivane::core::start_with_windows: Could not turn off "
                           "starting with Windows: could not save the setting: "))
      << lines[1];
  EXPECT_TRUE(setting());
  EXPECT_EQ(ours(kRunKey), RegValue::sz(std::string(kCommand)));
  // Keeping the mark lets the next start see the turning-off again and retry, as the next step
  // does.
  EXPECT_EQ(ours(kStartupApprovedKey), mark(3));
  std::filesystem::remove(data("settings.json.tmp"));

  // Turning off, with the entry not removed: the setting is off, the mark stays, and the next
  // start, with the setting off, clears both.
  failing.fail_deletes_under = {kRunKey};
  // Nothing is planted here: the setting is still on and the mark is still 3 after the failed
  // save.
  from = logs().size();
  sync_start_with_windows(ports(failing));
  lines = lines_since(from);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kTurnedOffLine);
  EXPECT_EQ(lines[1],
            "WARN pivane::core::start_with_windows: Could not turn off starting with Windows: "
            "could not remove the sign-in entry: " +
                Error::os(win32::kAccessDenied).chain());
  // The setting is saved before the registry is touched, so it stays off although the removal
  // failed.
  EXPECT_FALSE(setting());
  EXPECT_TRUE(ours(kRunKey));
  EXPECT_EQ(ours(kStartupApprovedKey), mark(3));

  // Turning off, with the mark not cleared.
  set_setting(true);
  // The entry and the mark of 3 are both left from the step before, so turning the setting back on
  // is enough to repeat the turning-off.
  failing.fail_deletes_under = {kStartupApprovedKey};
  from = logs().size();
  sync_start_with_windows(ports(failing));
  lines = lines_since(from);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "WARN pivane::core::start_with_windows: Could not turn off starting with Windows: "
            "could not clear Task Manager's mark: " +
                Error::os(win32::kAccessDenied).chain());
  EXPECT_FALSE(setting());
  // The entry goes before the mark, so refusing the second deletion still leaves the program out
  // of the start-up.
  EXPECT_EQ(ours(kRunKey), std::nullopt);
  EXPECT_EQ(ours(kStartupApprovedKey), mark(3));

  failing.fail_deletes_under = {};
  from = logs().size();
  sync_start_with_windows(ports(failing));
  // The setting is already off, so the leftover mark of 3 is cleared without being reported.
  EXPECT_TRUE(lines_since(from).empty());
  EXPECT_EQ(ours(kStartupApprovedKey), std::nullopt);
}

TEST_F(StartWithWindows, ApplySavesTheChoiceThenSetsTheEntry) {
  // A mark of 3 would make the sync turn the setting off. An explicit choice overrides it: the
  // setting goes on and the mark is cleared.
  put(kStartupApprovedKey, mark(3));
  ASSERT_TRUE(apply_start_with_windows(ports(), true));
  EXPECT_TRUE(setting());
  EXPECT_EQ(ours(kRunKey), RegValue::sz(std::string(kCommand)));
  EXPECT_EQ(ours(kStartupApprovedKey), std::nullopt);

  ASSERT_TRUE(apply_start_with_windows(ports(), false));
  EXPECT_FALSE(setting());
  EXPECT_EQ(ours(kRunKey), std::nullopt);

  // A failed save leaves the registry alone.
  std::filesystem::create_directories(data("settings.json.tmp"));
  auto unsaved = apply_start_with_windows(ports(), true);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message(), "could not save the setting");
  // At least two, since the number of causes under the save's own text is left open.
  EXPECT_GE(unsaved.error().texts().size(), 2u);
  EXPECT_FALSE(setting());
  EXPECT_EQ(ours(kRunKey), std::nullopt);
  std::filesystem::remove(data("settings.json.tmp"));

  // The entry's error is the result, with the setting saved already.
  auto no_path = apply_start_with_windows(ports(std::nullopt), true);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "could not find Pivane's own path");
  // The choice survives a failed entry, and a later sync that knows the path can write the entry
  // from it.
  EXPECT_TRUE(setting());
  // Applying a choice hands its errors to the caller and logs none of them.
  EXPECT_TRUE(logs().empty());
}

TEST_F(StartWithWindows, TheAnswerIsWrittenOnce) {
  persist_start_with_windows_answer(ports());
  EXPECT_TRUE(load_app_state(ports().state_files()).start_with_windows_offered);
  // A second write would fail on this folder in the way of the temporary file.
  std::filesystem::create_directories(data("app-state.json.tmp"));
  // Finding the answer already stored, this call must not write at all; a failed write would show
  // up in the log.
  persist_start_with_windows_answer(ports());
  EXPECT_TRUE(logs().empty());

  // Without the file the answer counts as not given, so the next call does write and meets the
  // folder. That also proves the folder would have stopped the second call. The function returns
  // nothing, so the log is the only sign of failure.
  std::filesystem::remove(data("app-state.json"));
  persist_start_with_windows_answer(ports());
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(
      logs()[0].starts_with("WARN pivane::core::start_with_windows: Failed to persist the "
                            "start-with-Windows answer: "))
      << logs()[0];
}

TEST_F(StartWithWindows, TheOfferShowsOnlyWhenReadyOnboardedUnansweredAndOff) {
  struct Case {
    AppMode mode;
    bool onboarded;
    bool offered;
    bool setting_on;
    bool show;
  };
  // The first row is the one that shows the offer. Each row below differs from it in a single
  // input, so every condition is shown to hide the offer by itself.
  const Case cases[] = {
      {AppMode::Ready, true, false, false, true},
      {AppMode::Ready, false, false, false, false},
      {AppMode::Ready, true, true, false, false},
      {AppMode::Ready, true, false, true, false},
      {AppMode::Terms, true, false, false, false},
      {AppMode::Welcome, true, false, false, false},
      {AppMode::Onboarding, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << app_mode_log_name(c.mode) << " onboarded " << c.onboarded
                                      << " offered " << c.offered << " on " << c.setting_on);
    AppState state;
    state.onboarding_complete = c.onboarded;
    state.start_with_windows_offered = c.offered;
    AppSettings settings;
    settings.start_with_windows = c.setting_on;
    EXPECT_EQ(build_offer_view(c.mode, state, settings), OfferView{c.show});
  }

  // From the files.
  EXPECT_EQ(build_offer_view(AppMode::Ready, ports()), OfferView{false});
  // With no files the offer was hidden, because onboarding does not count as complete. Storing
  // that one fact is enough to show it.
  ASSERT_TRUE(persist_onboarding_complete(ports().state_files()));
  EXPECT_EQ(build_offer_view(AppMode::Ready, ports()), OfferView{true});
  set_setting(true);
  EXPECT_EQ(build_offer_view(AppMode::Ready, ports()), OfferView{false});
  set_setting(false);
  // The setting is off again, so only the stored answer hides the offer in the next check.
  persist_start_with_windows_answer(ports());
  EXPECT_EQ(build_offer_view(AppMode::Ready, ports()), OfferView{false});
}

}  // namespace
}  // namespace pivane::core
