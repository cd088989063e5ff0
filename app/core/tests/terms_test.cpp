/*
 * Checks how the licence text is cut into headed sections and paragraphs, and how the finished
 * view is written as JSON. The built-in document is tested for its shape, while small texts given
 * to split_terms_text fix the exact cutting rules. build_terms_view joins the built-in sections
 * with title, version and date, and append_terms_view writes such a view as one line.
 */
#include "app/core/terms.hpp"

#include <gtest/gtest.h>

#include "app/core/view_records.hpp"

namespace pivane::core {
namespace {

TEST(Terms, TheBuiltInDocumentHasAPreambleAndFourteenSections) {
  const auto sections = split_terms_sections();
  ASSERT_EQ(sections.size(), 15u);
  EXPECT_EQ(sections[0].heading, "");
  EXPECT_FALSE(sections[0].paragraphs.empty());
  for (std::size_t i = 1; i < sections.size(); ++i) {
    SCOPED_TRACE(i);
    // The preamble takes index 0, so a section's index is also its printed number: the last
    // heading must start with "14. ".
    EXPECT_TRUE(sections[i].heading.starts_with(std::to_string(i) + ". ")) << sections[i].heading;
    EXPECT_FALSE(sections[i].paragraphs.empty());
    for (const auto& p : sections[i].paragraphs) {
      EXPECT_FALSE(p.empty());
      EXPECT_NE(p.front(), ' ');
      EXPECT_NE(p.back(), '\n');
      EXPECT_EQ(p.find("\n\n"), std::string::npos);
    }
  }
}

TEST(Terms, TheViewCarriesTitleVersionAndDate) {
  const TermsView view = build_terms_view();
  EXPECT_EQ(view.title, "Pivane End User License Agreement");
  EXPECT_EQ(view.version, 3u);
  EXPECT_EQ(view.effective_date, "20 November 2026");
  EXPECT_EQ(view.sections, split_terms_sections());
}

// The cases fix what starts a section: a line feed, two hashes and a blank. Text before the first
// such break is the preamble, with an empty heading, and blank lines part the paragraphs.
TEST(Terms, SplitsSectionsAndParagraphs) {
  using S = std::vector<TermsSection>;
  struct Case {
    std::string name;
    std::string document;
    S expected;
  };
  const Case cases[] = {
      {"preamble then sections",
       "Intro one.\n\n  Intro two.  \n## First\nA\nstill A\n\nB\n## Second \n\nC",
       S{{"", {"Intro one.", "Intro two."}}, {"First", {"A\nstill A", "B"}}, {"Second", {"C"}}}},
      {"an empty preamble is left out", "\n## Only\nText", S{{"Only", {"Text"}}}},
      {"a heading without its blank is no break", "Intro\n##Not a heading\n\nMore",
       S{{"", {"Intro\n##Not a heading", "More"}}}},
      {"a heading on the first line stays in the preamble", "## Top\n\nBody\n## Next\nX",
       S{{"", {"## Top", "Body"}}, {"Next", {"X"}}}},
      {"three line feeds make no empty paragraph", "A\n\n\n\nB", S{{"", {"A", "B"}}}},
      {"a heading with no body", "A\n## Last", S{{"", {"A"}}, {"Last", {}}}},
      {"an empty document", "", S{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_terms_text(c.document), c.expected);
    // Windows line ends give the same sections.
    std::string crlf;
    for (char ch : c.document) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // The expected paragraphs keep a bare "\n" inside, as in "A\nstill A", so the carriage returns
    // must be gone from the result.
    EXPECT_EQ(split_terms_text(crlf), c.expected);
  }
}

TEST(Terms, TheViewIsWrittenAsItsRecord) {
  TermsView view{"T",
                 3,
                 "20 November 2026",
                 {{"", {"Intro"}}, {"1. Licence", {"A\nB", "C \"quoted\""}}, {"Empty", {}}}};
  std::string out;
  append_terms_view(out, view);
  // In these raw strings \n and \" are JSON escapes of two characters each. A section without
  // paragraphs keeps its key with an empty list.
  EXPECT_EQ(out, R"({"title":"T","version":3,"effectiveDate":"20 November 2026","sections":[)"
                 R"({"heading":"","paragraphs":["Intro"]},)"
                 R"({"heading":"1. Licence","paragraphs":["A\nB","C \"quoted\""]},)"
                 R"({"heading":"Empty","paragraphs":[]}]})");
  // The built-in document goes through the same writer and stays one line of JSON.
  out.clear();
  // The writer adds to the end of the string, hence the clear before this second use.
  append_terms_view(out, build_terms_view());
  EXPECT_TRUE(out.starts_with(R"({"title":"Pivane End User License Agreement","version":3,)"));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace pivane::core
