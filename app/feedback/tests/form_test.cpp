/*
 * Checks how a feedback form is assembled from gathered details and attachment parts, how it is
 * written out as JSON, and how an attachment is later picked from kept entries. The form test runs
 * on the simulated machine of its fixture, because the details are read from there. The picking
 * takes just the kept entries and the ticked kinds, so a table of plain values covers it.
 */
#include "app/feedback/form.hpp"

#include <gtest/gtest.h>

#include "app/feedback/tests/feedback_machine.hpp"

namespace pivane::feedback {
namespace {

class Form : public testing::FeedbackMachine {
 protected:
  DetailsSources sources() { return DetailsSources{.updates = updates, .os_version = os_version}; }
};

TEST_F(Form, ListsTheFiveTopicsInOrderTheDetailsAndThePreviewUnchanged) {
  const std::vector<AttachmentPart> parts = {{.kind = PartKind::Settings,
                                              .label = "Settings",
                                              .detail = "settings.json",
                                              .kilobytes = 1,
                                              .text = "{\"theme\": \"dark\"}"}};
  const FeedbackForm form = assemble_feedback_form(sources(), parts);
  // The details are compared with a second gathering from the same sources, so the test doesn't
  // depend on what the simulated machine reports.
  EXPECT_EQ(form.details, format_feedback_details_text(gather_feedback_details(sources())));
  EXPECT_EQ(form.diagnostics.parts, parts);

  std::string out;
  append_feedback_form(out, form);
  // Builds the expected array by hand. A comma goes in once the text is longer than the opening
  // bracket, so lines a and b give ["a","b"]. Each line goes through Json for its quoting and
  // escaping.
  std::string details = "[";
  for (const auto& line : form.details)
    details += (details.size() > 1 ? "," : "") + json::Json(line).dump();
  details += "]";
  // The whole text is compared, which pins the order of topics and members. The part's own JSON
  // text must arrive as one escaped string, not as a nested object.
  EXPECT_EQ(
      out,
      R"({"topics":[{"value":"not_working","label":"Something isn't working"},)"
      R"({"value":"setup","label":"Setting it up"},{"value":"idea","label":"An idea"},)"
      R"({"value":"question","label":"A question"},)"
      R"({"value":"other","label":"Something else"}],"details":)" +
          details +
          R"(,"diagnostics":{"parts":[{"kind":"settings","label":"Settings",)"
          R"("detail":"settings.json","kilobytes":1,"text":"{\"theme\": \"dark\"}"}]},"token":0})");
}

TEST(ChosenAttachment, TakesTheTickedKeptEntriesInKeptOrder) {
  // Each entry carries its own wire name, so the expected arrays show which entries were taken and
  // in what order.
  const auto entry = [](PartKind kind) {
    return AttachmentEntry{.kind = kind, .entry = {{"name", std::string(wire_name(kind))}}};
  };
  const std::vector<AttachmentEntry> kept = {entry(PartKind::Rules), entry(PartKind::Settings),
                                             entry(PartKind::ServiceLog)};
  struct Case {
    const char* what;
    std::optional<std::vector<AttachmentEntry>> kept;
    std::vector<PartKind> include;
    std::optional<json::Json> expected;
  };
  const json::Json rules = {{"name", "rules"}}, settings = {{"name", "settings"}},
                   log = {{"name", "serviceLog"}};
  // With nothing to take the result is nullopt, never an empty array. Ticking ServiceLog then
  // Rules still gives rules before log, because the kept list sets the order.
  const Case cases[] = {
      {"nothing kept yet", std::nullopt, {PartKind::Rules}, std::nullopt},
      {"nothing ticked", kept, {}, std::nullopt},
      {"kept order, not ticked order",
       kept,
       {PartKind::ServiceLog, PartKind::Rules},
       json::Json::array({rules, log})},
      {"ticked twice, taken once",
       kept,
       {PartKind::Settings, PartKind::Settings},
       json::Json::array({settings})},
      {"a ticked kind that was not kept", kept, {PartKind::CrashLog}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chosen_attachment(c.kept, c.include), c.expected);
  }
}

}  // namespace
}  // namespace pivane::feedback
