#include "app/core/terms.hpp"

#include "common/text.hpp"

namespace pivane::core {
namespace {

// The pieces of `text` between the occurrences of `separator`, which belongs to neither.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace

std::vector<TermsSection> split_terms_text(std::string_view document) {
  // 1. Windows line ends become line feeds.
  std::string text;
  text.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i)
    if (!(document[i] == '\r' && i + 1 < document.size() && document[i + 1] == '\n'))
      text += document[i];

  std::vector<TermsSection> sections;
  // 2. A section starts after every line feed followed by "## "; the first piece is the preamble.
  const auto pieces = split_at(text, "\n## ");
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    // 3. Every later piece's heading is its first line.
    std::string_view heading, body = pieces[n];
    if (n > 0) {
      const auto line_end = body.find('\n');
      heading = body.substr(0, line_end);
      body = line_end == std::string_view::npos ? std::string_view{} : body.substr(line_end + 1);
    }
    // 4, 5. Trimmed heading; paragraphs between blank lines, trimmed, empty ones dropped.
    TermsSection section{std::string(text::trim(heading)), {}};
    for (std::string_view part : split_at(body, "\n\n"))
      if (auto paragraph = text::trim(part); !paragraph.empty())
        section.paragraphs.emplace_back(paragraph);
    // 6. An untitled section with nothing in it is left out.
    if (!section.heading.empty() || !section.paragraphs.empty())
      sections.push_back(std::move(section));
  }
  return sections;
}

std::vector<TermsSection> split_terms_sections() { return split_terms_text(terms_document()); }

TermsView build_terms_view() {
  return {std::string(kTermsTitle), kTermsVersion, std::string(kTermsEffectiveDate),
          split_terms_sections()};
}

}  // namespace pivane::core
