// The destinations the user types: pieces split at line feeds, spaces and commas, each read
// on its own or counted as refused; what reads is written as the edit form writes it (the
// entries' edit texts joined with ", ") and that text reads to the same list.
#include <string>
#include <vector>

#include "app/core/view_model/rule_rows.hpp"
#include "common/rules/destinations.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace pivane;
using rules::AddressEntry;
using rules::ParsedAddressList;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The non-empty pieces between separators, trimmed.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != ' ' && text[i] != ',') continue;
    if (auto piece = trimmed(text.substr(start, i - start)); !piece.empty()) out.push_back(piece);
    start = i + 1;
  }
  return out;
}

std::string edit_text(const std::vector<AddressEntry>& entries) {
  std::string out;
  for (const AddressEntry& e : entries) {
    if (!out.empty()) out += ", ";
    out += core::match_edit_text(e.match);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const ParsedAddressList list = rules::parse_address_list(text);

  // Every piece is an entry, in order, or makes the list not all valid.
  fuzz::require(list.is_empty == trimmed(text).empty(), "only a blank text is an empty list", text);
  std::size_t next = 0;
  bool refused = false;
  for (const std::string_view piece : pieces_of(text)) {
    const auto entry = rules::parse_address_entry(piece);
    if (!entry) {
      refused = true;
      continue;
    }
    fuzz::require(next < list.entries.size(), "an entry that reads is kept", piece);
    fuzz::require(list.entries[next] == *entry, "the entries are the pieces read in order", piece);
    fuzz::require(list.entries[next].text == piece, "an entry keeps its piece of text", piece);
    ++next;
  }
  fuzz::require(next == list.entries.size(), "every entry comes from a piece", text);
  fuzz::require(list.all_valid == !refused, "a refused piece is reported", text);

  // The edit form's text reads to the same matches, and writes the same text again.
  const std::string written = edit_text(list.entries);
  const ParsedAddressList again = rules::parse_address_list(written);
  fuzz::require(again.all_valid, "the edit text of what read reads whole", written);
  fuzz::require(again.is_empty == list.entries.empty(),
                "the edit text is blank only for no entries", written);
  fuzz::require(again.entries.size() == list.entries.size(), "the edit text keeps every entry",
                written);
  for (std::size_t i = 0; i < again.entries.size(); ++i)
    fuzz::require(again.entries[i].match == list.entries[i].match,
                  "the edit text reads to the same matches", written);
  fuzz::require(edit_text(again.entries) == written, "the edit text is the same twice", written);
  return 0;
}
