// The page's effects carried out on a simulated PC, in this process: which window messages
// each posts, the file picker's answers as the page gets them, and the theme re-applied.
#include "app/host/page_effects.hpp"

#include <gtest/gtest.h>

#include "app/host/messages.hpp"
#include "app/host/tests/host_machine.hpp"
#include "app/host/window.hpp"

namespace pivane::host {
namespace {

using json::Json;
namespace fx = command::effect;

class PageEffects : public testing::HostMachine {
 protected:
  void SetUp() override {
    HostMachine::SetUp();
    auto opened = open_main_window(*program);
    ASSERT_TRUE(opened) << opened.error().chain();
    program->outbox_message =
        std::make_shared<WindowPoster>(*machine->ui, program->window, kPageOutboxMessage);
    program->exe_facts = std::make_unique<core::ExeFacts>(*machine->versions, *machine->signatures);
  }
  // The reply a worker queued, once the UI thread is woken for it.
  Json next_reply() {
    for (;;) {
      auto m = machine->ui->get_message();
      if (!m) return nullptr;
      if (m->message != kPageOutboxMessage) continue;
      auto texts = program->outbox->take_all();
      if (texts.size() != 1) return Json(texts.size());
      return Json::parse(texts[0]);
    }
  }
};

TEST_F(PageEffects, EachPostsItsWindowMessage) {
  struct Case {
    const char* name;
    command::PageEffect effect;
    std::vector<std::uint32_t> posted;
  };
  const Case cases[] = {
      {"none", fx::None{}, {}},
      {"every channel", fx::RefreshAll{}, {kRefreshAllMessage}},
      {"rules and activity", fx::RefreshRules{}, {kRefreshRulesMessage}},
      // The page is not there yet: the reply waits for it, the refresh still comes.
      {"a reply, then rules", fx::ReplyAndRefreshRules{R"({"id":1})"}, {kRefreshRulesMessage}},
      {"a reply alone", fx::Reply{R"({"id":2})"}, {}},
      {"quit", fx::Quit{}, {kExitAppMessage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    carry_out_page_effect(*program, c.effect);
    EXPECT_EQ(waiting(), c.posted);
  }
  EXPECT_EQ(program->outbox->take_all(), (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));
}

TEST_F(PageEffects, TheFilePickerAnswersWithTheChoiceItsNameOrNull) {
  struct Case {
    const char* name;
    Json answer;
    bool folder;
    Json reply;
  };
  const Case cases[] = {
      {"a program, named by its description",
       R"(C:\Program Files\Mapper\mapper.exe)",
       false,
       {{"id", 7},
        {"ok", true},
        {"result", {{"name", "Mapper"}, {"path", R"(C:\Program Files\Mapper\mapper.exe)"}}}}},
      {"a folder, named by its last part",
       R"(D:\Games\)",
       true,
       {{"id", 7}, {"ok", true}, {"result", {{"name", "Games"}, {"path", R"(D:\Games\)"}}}}},
      {"cancelled", "cancel", false, {{"id", 7}, {"ok", true}, {"result", nullptr}}},
      {"a path with a lone surrogate",
       {{"utf16", {0x43, 0x3A, 0x5C, 0xD800, 0x2E, 0x65, 0x78, 0x65}}},
       false,
       {{"id", 7},
        {"ok", false},
        {"error", "the chosen path cannot be used: it is not valid Unicode"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::sim::push_ui_answer(sim.root(), platform::sim::kAnswerDialog, c.answer));
    carry_out_page_effect(*program, c.folder ? command::PageEffect(fx::PickFolder{7})
                                             : command::PageEffect(fx::PickExecutable{7}));
    EXPECT_EQ(next_reply(), c.reply);
  }
}

TEST_F(PageEffects, ApplyingTheThemeSetsTheTitleBarFromTheSettings) {
  write_data("settings.json", R"({"theme": "dark"})");
  carry_out_page_effect(*program, fx::ApplyTheme{});
  EXPECT_EQ(sim_ui().state()["windows"][0]["attributes"]["20"], 1);
  write_data("settings.json", R"({"theme": "light"})");
  carry_out_page_effect(*program, fx::ApplyTheme{});
  EXPECT_EQ(sim_ui().state()["windows"][0]["attributes"]["20"], 0);
}

TEST_F(PageEffects, NothingIsDispatchedBeforeTheAppController) {
  on_page_message(*program, R"({"type":"quit","payload":{}})");
  EXPECT_TRUE(waiting().empty());
}

}  // namespace
}  // namespace pivane::host
