// The end-user terms, a Markdown document compiled into the program, split into the
// sections and paragraphs the page lays out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::core {

// The app stays in its terms mode until this version is accepted.
inline constexpr std::uint32_t kTermsVersion = 3;
inline constexpr std::string_view kTermsTitle = "Pivane End User License Agreement";
inline constexpr std::string_view kTermsEffectiveDate = "20 November 2026";

struct TermsSection {
  std::string heading;  // empty for the preamble
  std::vector<std::string> paragraphs;
  bool operator==(const TermsSection&) const = default;
};

struct TermsView {
  std::string title;
  std::uint32_t version = 0;
  std::string effective_date;
  std::vector<TermsSection> sections;
  bool operator==(const TermsView&) const = default;
};

// The document as built into the program (generated from terms.md).
std::string_view terms_document();

// A document of an untitled preamble and "## " sections, paragraphs between blank lines;
// Windows line ends read as line feeds. A preamble with nothing in it is left out.
std::vector<TermsSection> split_terms_text(std::string_view document);
std::vector<TermsSection> split_terms_sections();  // of the built-in document
TermsView build_terms_view();

}  // namespace pivane::core
