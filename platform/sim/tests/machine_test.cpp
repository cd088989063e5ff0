#include "platform/sim/machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/sim/provision.hpp"
#include "platform/sim/sim_file_security.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

TEST(Machine, SampleFixtureHoldsARealisticPc) {
  auto m = load_machine(testing::sample_fixture());
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_GE(m->adapters.size(), 3u);
  // LUIDs are built from the interface type and the net LUID index; Wi-Fi's lies above 2^53.
  EXPECT_EQ(m->adapters[0].luid, 1688849877041152ULL);
  EXPECT_EQ(m->adapters[1].luid, 19984723380011008ULL);
  EXPECT_GT(m->adapters[1].luid, 1ULL << 53);
  EXPECT_EQ(utf16_to_utf8(m->adapters[1].friendly_name), "Wi-Fi");
  int defaults_v4 = 0, defaults_v6 = 0;
  for (const auto& r : m->routes) {
    defaults_v4 += r.destination == "0.0.0.0/0";
    defaults_v6 += r.destination == "::/0";
  }
  EXPECT_EQ(defaults_v4, 2);
  EXPECT_EQ(defaults_v6, 1);
  EXPECT_EQ(m->environment.at("ProgramData"), R"(C:\ProgramData)");
  EXPECT_EQ(m->volumes.at('C'), R"(\Device\HarddiskVolume3)");
  EXPECT_FALSE(m->services.empty());
  EXPECT_FALSE(m->packaged_apps.empty());
  EXPECT_FALSE(m->tcp_connections.empty());
  EXPECT_FALSE(m->udp_endpoints.empty());
}

TEST(Machine, ProcessTimesReadAsFileTimes) {
  const std::pair<const char*, FileTime> table[] = {
      {R"("1601-01-01T00:00:00Z")", 0},
      {R"("2026-12-15T08:02:11Z")", 134417953310000000ULL},
      {R"("9999-12-31T23:59:59Z")", 2650467743990000000ULL},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& [time, expected] : table) {
    SCOPED_TRACE(time);
    auto m = parse_machine(
        fmt::format(R"({{"processes": [{{"pid": 1, "image_path": "C:\\x.exe", "created": {}}}]}})",
                    time),
        "machine.json");
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->processes.at(0).created, expected);
  }
}

TEST(Machine, BrokenJsonNamesTheFileAndThePosition) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"{\n  \"adapters\": [\n    { \"if_index\": 1, }\n  ]\n}", "machine.json: "},
      {"{\n  \"adapters\": [\n    { \"if_index\": 1, }\n  ]\n}", "at line 3 column 22"},
      {"", "at line 1 column 1"},
      {R"({"adapters": [{"net_luid_index": 1, "if_index": "12", "adapter_name": "{x}", "friendly_name": "E"}]})",
       "adapters[0].if_index: invalid type: string \"12\", expected u32"},
      {R"({"adapters": [{"net_luid_index": 1, "if_index": 12, "adapter_name": "{x}"}]})",
       "adapters[0]: missing field `friendly_name`"},
      {R"({"routes": [{"destination": "0.0.0.0/0", "interface": "Nope"}]})",
       "routes[0].interface: no adapter is named \"Nope\""},
      {R"({"processes": [{"pid": 1, "image_path": "C:\\x.exe", "created": "yesterday"}]})",
       "processes[0].created: expected a time"},
      {R"({"processes": [{"pid": 1, "image_path": "C:\\x.exe", "created": "9999999999-01-01T00:00:00Z"}]})",
       "processes[0].created: expected a time"},
      {R"({"processes": [{"pid": 1, "image_path": "C:\\x.exe", "created": "1600-12-31T23:59:59Z"}]})",
       "processes[0].created: \"1600-12-31T23:59:59Z\" is not a time on the calendar from 1601"},
      {R"({"processes": [{"pid": 1, "image_path": "C:\\x.exe", "created": "30828-01-01T00:00:00Z"}]})",
       "processes[0].created: expected a time"},
      {R"({"processes": [{"pid": 1, "image_path": "C:\\x.exe", "created": "2026-02-30T00:00:00Z"}]})",
       "processes[0].created: \"2026-02-30T00:00:00Z\" is not a time on the calendar from 1601"},
      {R"({"processes": [{"pid": 1, "image_path": "C:\\x.exe", "created": "2026-12-15T24:00:00Z"}]})",
       "processes[0].created: \"2026-12-15T24:00:00Z\" is not a time on the calendar from 1601"},
      {R"({"registry": {"HKCU\\X": {"V": {"type": "REG_WORD", "data": 1}}}})",
       "unknown registry value type"},
      {"[1, 2]", "the document: invalid type: sequence, expected an object"},
      {R"({"adapters": [{"net_luid_index": 1, "if_index": 1, "adapter_name": "{x}", "friendly_name": "E",
          "unicast": [{"address": "10.0.0.300"}]}]})",
       "adapters[0].unicast[0]: \"10.0.0.300\" is not an IPv4 or IPv6 address"},
      {R"({"routes": [{"destination": "10.0.0.0", "luid": 1}]})",
       "routes[0]: \"10.0.0.0\" is not an address, a solidus and a prefix length"},
      {R"({"filtering_faults": {"add_filter_errors": {"Pivane - X": "0x80320025"}}})",
       "filtering_faults.add_filter_errors.Pivane - X: invalid type: string \"0x80320025\", "
       "expected u32"},
      {R"({"wmi_faults": {"row_error_at": -1}})", "wmi_faults.row_error_at: invalid"},
      {R"({"trace_faults": {"enable_errors": {"driver": 5}}})",
       "trace_faults.enable_errors: \"driver\" is not a GUID"},
      {R"({"driver_faults": {"redirect_inject_status": "failed"}})",
       "driver_faults.redirect_inject_status: invalid type: string \"failed\", expected u32"},
      {R"({"elevation": {"answer": "maybe"}})",
       "elevation: unknown answer \"maybe\" (consent, cancel or refuse)"},
      {R"({"elevation": {"answer": "refuse", "error": "denied"}})",
       "elevation.error: invalid type: string \"denied\", expected u32"},
      {R"({"files": [{"path": "C:\\a.exe", "translations": ["0409"]}]})",
       "files[0]: \"0409\" is not a translation (like 040904b0)"},
      {R"({"files": [{"path": "C:\\a.exe", "file_version": "10.0.70000.1"}]})",
       "files[0]: \"10.0.70000.1\" is not a file version (like 10.0.22621.1)"},
      {R"({"files": [{"path": "C:\\a.exe", "catalogs": [{"algorithm": "MD5", "signer": "X"}]}]})",
       "files[0].catalogs[0]: unknown algorithm \"MD5\" (SHA256 or default)"},
      {R"({"files": [{"path": "C:\\a.exe", "strings": {"040904b0": {"FileDescription": 7}}}]})",
       "files[0].strings.040904b0.FileDescription: invalid type"},
      {R"({"monitors": [{"rect": {"left": 0, "top": 0, "right": 1920}}]})",
       "monitors[0].rect: missing field `bottom`"},
      {R"({"monitors": [{"rect": {"left": 0, "top": 0, "right": -5, "bottom": 10}}]})",
       "monitors[0].rect: the rectangle's right or bottom lies before its left or top"},
      {R"({"monitors": [{"rect": {"left": 0, "top": 0, "right": 3000000000, "bottom": 10}}]})",
       "monitors[0].rect.right: invalid value: integer `3000000000`, expected i32"},
      {R"({"ui_faults": {"create_window_errors": {"PivaneTrayWindow": "fails"}}})",
       "ui_faults.create_window_errors.PivaneTrayWindow: invalid type"},
      {R"({"ui_answers": ["yes"]})", "ui_answers: invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_machine(c.text, "/roots/pc/machine.json");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().chain().find(c.expected), std::string::npos) << m.error().chain();
  }
}

TEST(Machine, TheElevationPromptIsAnsweredAsTheMachineSays) {
  struct Case {
    const char* text;
    Elevation expected;
  };
  const Case cases[] = {
      {"{}", {ElevationAnswer::Consent, 5}},
      // The older flag still reads: not granted is a user who cancels.
      {R"({"elevation_granted": true})", {ElevationAnswer::Consent, 5}},
      {R"({"elevation_granted": false})", {ElevationAnswer::Cancel, 5}},
      {R"({"elevation": {"answer": "cancel"}})", {ElevationAnswer::Cancel, 5}},
      {R"({"elevation": {"answer": "refuse"}})", {ElevationAnswer::Refuse, 5}},
      {R"({"elevation": {"answer": "refuse", "error": 1260}})", {ElevationAnswer::Refuse, 1260}},
      {R"({"elevation_granted": false, "elevation": {"answer": "consent"}})",
       {ElevationAnswer::Consent, 5}},
  };
  for (const auto& c : cases) {
    auto m = parse_machine(c.text, "machine.json");
    ASSERT_TRUE(m) << c.text << ": " << m.error().chain();
    EXPECT_EQ(m->elevation, c.expected) << c.text;
  }
}

TEST(Machine, TextsMayHoldUnpairedSurrogates) {
  auto m = parse_machine(
      R"({"adapters": [{"net_luid_index": 3, "if_index": 4, "if_type": 71, "adapter_name": "{x}",
          "friendly_name": {"utf16": [87, 55296, 105]}, "description": "Łódź Wi‑Fi"}]})",
      "m.json");
  ASSERT_TRUE(m) << m.error().chain();
  const auto& a = m->adapters[0];
  EXPECT_EQ(a.friendly_name, (Utf16{u'W', char16_t(0xD800), u'i'}));
  EXPECT_EQ(utf16_to_utf8(a.friendly_name), "W\xEF\xBF\xBDi");
  EXPECT_EQ(utf16_to_utf8(a.description), "Łódź Wi‑Fi");
  EXPECT_EQ(a.luid, (71ULL << 48) | (3ULL << 24));
}

TEST(Machine, ProgramFilesComeFromImagesAndServiceCommandLines) {
  auto m = parse_machine(R"({
      "environment": {"SystemRoot": "C:\\Windows"},
      "processes": [{"pid": 9, "image_path": "C:\\Apps\\a.exe"}, {"pid": 10, "image_path": "c:\\apps\\A.EXE"}],
      "services": [
        {"name": "q", "binary_path_name": "\"C:\\Program Files\\Q\\q svc.exe\" --flag"},
        {"name": "s", "binary_path_name": "%SystemRoot%\\System32\\spoolsv.exe"},
        {"name": "h", "binary_path_name": "C:\\Windows\\system32\\svchost.exe -k netsvcs -p"}]})",
                         "m.json");
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(program_files_of(*m),
            (std::vector<std::string>{R"(C:\Apps\a.exe)", R"(C:\Program Files\Q\q svc.exe)",
                                      R"(C:\Windows\System32\spoolsv.exe)",
                                      R"(C:\Windows\system32\svchost.exe)"}));
}

TEST(Provision, CreatedRootHasProgramsManifestsAndAdapterClassKeys) {
  testing::TempRoot sim(testing::sample_fixture());
  EXPECT_TRUE(std::filesystem::is_regular_file(sim.c("Windows/explorer.exe")));
  EXPECT_TRUE(std::filesystem::is_regular_file(sim.c("Program Files/Contoso/Sync/syncsvc.exe")));
  EXPECT_TRUE(std::filesystem::is_directory(sim.c("Program Files/Pivane")));
  EXPECT_TRUE(std::filesystem::is_directory(sim.c("Users/alex/AppData/Local")));
  EXPECT_TRUE(std::filesystem::is_directory(sim.path() / "pipes"));
  EXPECT_TRUE(std::filesystem::is_regular_file(
      sim.c("Program "
            "Files/WindowsApps/Microsoft.WindowsTerminal_1.21.3231.0_x64__8wekyb3d8bbwe/"
            "AppxManifest.xml")));
  // The manifest declares runFullTrust exactly when the app does.
  for (auto [folder, full_trust] :
       {std::pair{"Microsoft.WindowsTerminal_1.21.3231.0_x64__8wekyb3d8bbwe", true},
        std::pair{"Microsoft.WindowsCalculator_11.2405.2.0_x64__8wekyb3d8bbwe", false}}) {
    std::ifstream in(
        sim.c(std::string("Program Files/WindowsApps/") + folder + "/AppxManifest.xml"));
    const std::string manifest{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    EXPECT_EQ(manifest.find("Name=\"runFullTrust\"") != std::string::npos, full_trust) << folder;
  }

  SimRegistry reg(sim.root().registry_file());
  auto pnp = reg.get_value(adapter_connection_key("{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}"),
                           "PnPInstanceId");
  ASSERT_TRUE(pnp) << pnp.error().chain();
  EXPECT_TRUE(pnp->text()->starts_with(R"(PCI\VEN_8086)"));
  auto theme = reg.get_value(R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)",
                             "AppsUseLightTheme");
  ASSERT_TRUE(theme) << theme.error().chain();
  EXPECT_EQ(theme->number(), 1u);

  // Program Files and the install folder are left to administrators, as on Windows.
  SimFileSecurity security(sim.root());
  for (const char* folder : {R"(C:\Program Files)", R"(C:\Program Files\Pivane)"}) {
    auto sd = security.descriptor_of(folder);
    ASSERT_TRUE(sd) << sd.error().chain();
    EXPECT_EQ(sd->owner, std::string(security::kAdministrators));
    EXPECT_EQ(security::to_sddl({.dacl = sd->dacl}), kProgramFolderSddl);
  }

  // A second create over a filled folder is refused rather than mixing two machines.
  EXPECT_FALSE(create_root(sim.path(), testing::sample_fixture()));
}

}  // namespace
}  // namespace pivane::platform::sim

namespace pivane::platform::sim {
namespace {

// A person edits machine.json by hand: a broken edit is a fault naming the file, never a crash.
TEST(Machine, MutatedFixturesReadOrFault) {
  std::ifstream in(testing::sample_fixture());
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::mt19937 rng(3);
  static const std::string kBytes = "{}[]\":,\\ 0123456789-.eE/x";
  for (int i = 0; i < 400; ++i) {
    std::string text = original;
    for (int e = 0; e < 3; ++e) {
      const std::size_t at = rng() % text.size();
      if (rng() % 2)
        text[at] = kBytes[rng() % kBytes.size()];
      else
        text.erase(at, 1 + rng() % 6);
    }
    auto m = parse_machine(text, "machine.json");
    if (!m) {
      EXPECT_TRUE(m.error().chain().starts_with("machine.json: ")) << m.error().chain();
    } else {
      (void)program_files_of(*m);
    }
  }
}

}  // namespace
}  // namespace pivane::platform::sim
