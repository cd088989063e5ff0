// app-state.json and the page's selection payload: strict JSON only, the file form (and the
// selection's compact form) read back to the same value, and missing keys as the defaults.
#include <algorithm>
#include <array>
#include <string>

#include "app/core/app_state.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"

namespace {

using namespace pivane;
using namespace pivane::core;

// The order is tied to same_field, which takes an index into this array: a key added or moved here
// needs the matching case there, or the default check compares the wrong field.
constexpr std::array<std::string_view, 10> kKeys{"window",
                                                 "onboarding_complete",
                                                 "welcome_seen",
                                                 "accepted_terms_version",
                                                 "start_with_windows_offered",
                                                 "selection",
                                                 "dismissed_tunnel_contention",
                                                 "rules_view",
                                                 "activity_columns",
                                                 "feedback_badge"};

// Whether field i of the two states is the same.
bool same_field(const AppState& a, const AppState& b, std::size_t i) {
  // The default branch stands for index 9, the last key, so an index past the end would also
  // compare feedback_badge.
  switch (i) {
    case 0:
      return a.window == b.window;
    case 1:
      return a.onboarding_complete == b.onboarding_complete;
    case 2:
      return a.welcome_seen == b.welcome_seen;
    case 3:
      return a.accepted_terms_version == b.accepted_terms_version;
    case 4:
      return a.start_with_windows_offered == b.start_with_windows_offered;
    case 5:
      return a.selection == b.selection;
    case 6:
      return a.dismissed_tunnel_contention == b.dismissed_tunnel_contention;
    case 7:
      return a.rules_view == b.rules_view;
    case 8:
      return a.activity_columns == b.activity_columns;
    default:
      return a.feedback_badge == b.feedback_badge;
  }
}

void require_round_trip(const AppState& state) {
  const std::string text = app_state_text(state);
  auto again = parse_app_state(text);
  // broken does not return, so again holds a value from here on.
  if (!again) fuzz::broken("a written app state reads", again.error().chain() + "\n" + text);
  fuzz::require(*again == state, "a written app state reads to the same state", text);
  // Comparing the texts as well catches a difference in writing that the equality of the two
  // states would not show.
  fuzz::require(app_state_text(*again) == text, "an app state writes the same text twice", text);
}

void require_round_trip(const ShellSelection& selection) {
  std::string text;
  append_shell_selection(text, selection);
  auto again = parse_shell_selection(text);
  if (!again) fuzz::broken("a written selection reads", again.error().chain() + "\n" + text);
  fuzz::require(*again == selection, "a written selection reads to the same selection", text);
  // The second write gets its own empty string, because the writer is handed a string to add to
  // and the first text is still needed for the comparison.
  std::string twice;
  append_shell_selection(twice, *again);
  fuzz::require(twice == text, "a selection writes the same text twice", text);
}

}  // namespace

// Feeds the same bytes to both readers in turn, independently of each other. What a reader accepts
// is checked against the facts of a separate JSON scan and then written and read again; a refusal
// is only checked for its position, so a reader that wrongly refuses a good document goes
// unnoticed here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const fuzz::JsonFacts facts = fuzz::json_facts(text);

  auto state = parse_app_state(text);
  if (state) {
    fuzz::require(facts.grammar, "the app state reader accepts only JSON", text);
    fuzz::require(facts.root_object, "an app state is an object", text);
    // A document with "welcome_seen" twice counts 2 here, so accepting it breaks the promise.
    // Repeated keys outside kKeys are not looked at.
    for (const std::string_view key : kKeys)
      fuzz::require(std::count(facts.root_keys.begin(), facts.root_keys.end(), key) <= 1,
                    "a known key given twice refuses the app state", text);
    const AppState defaults;
    // For "{}" no key is found, so all ten fields must equal those of a default-built state. The
    // detail passed on is the key, which tells which field went wrong.
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (std::find(facts.root_keys.begin(), facts.root_keys.end(), kKeys[i]) ==
          facts.root_keys.end())
        fuzz::require(same_field(*state, defaults, i), "a missing key takes its default", kKeys[i]);
    require_round_trip(*state);
  } else if (text::is_valid_utf8(text)) {
    // The position is asked for only when the text is valid UTF-8; a refusal of other bytes may
    // carry any message.
    fuzz::require_position(state.error());
  }

  auto selection = parse_shell_selection(text);
  if (selection) {
    // Unlike for the app state, neither an object at the root nor the absence of repeated keys is
    // asserted for a selection.
    fuzz::require(facts.grammar, "the selection reader accepts only JSON", text);
    require_round_trip(*selection);
  } else if (text::is_valid_utf8(text)) {
    fuzz::require_position(selection.error());
  }
  return 0;
}
