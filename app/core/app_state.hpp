// app-state.json: the state of the app's own user interface (window bounds, the terms and
// onboarding progress, the page's selection, the rules page's open sections and feeds, the
// activity table's columns, the feedback badge). Nothing is cached: every operation loads
// the file afresh, changes its one field and saves the whole record, under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/rules/destinations.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::core {

// The main window's outer rectangle in physical pixels.
struct WindowState {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const WindowState&) const = default;
};

// In this order.
enum class ShellView { Activity, Settings, Help, Feedback };
std::string_view shell_view_name(ShellView view);  // "activity", "settings", ...

struct ViewSelection {
  ShellView view = ShellView::Activity;
  bool operator==(const ViewSelection&) const = default;
};
struct AppSelection {
  std::uint32_t id = 0;  // a rule group's id
  bool operator==(const AppSelection&) const = default;
};
// Written as an object whose "kind" ("view" or "app") names the variant.
using ShellSelection = std::variant<ViewSelection, AppSelection>;

struct TunnelContention {
  std::vector<std::string> tunnels;  // display names of the tunnel interfaces
  bool looping = false;
  bool operator==(const TunnelContention&) const = default;
};

// The section of one destination category on a group card, or the card's catch-all section.
struct RulesSection {
  std::optional<rules::DestinationCategory> category;  // none: the catch-all section
  static RulesSection catchall() { return {}; }
  static RulesSection of(rules::DestinationCategory c) { return {c}; }
  bool operator==(const RulesSection&) const = default;
};
// Every section starts expanded except the "system" category's.
bool section_expanded_by_default(const RulesSection& section);

struct SectionState {
  std::uint32_t group_id = 0;
  RulesSection section;
  bool expanded = false;
  bool operator==(const SectionState&) const = default;
};

struct FeedState {
  std::uint32_t group_id = 0;
  std::uint32_t rule_id = 0;
  bool operator==(const FeedState&) const = default;
};

// Sparse: `sections` holds only sections away from their default, `open_feeds` only the
// open feeds.
struct RulesViewState {
  std::vector<SectionState> sections;
  std::vector<FeedState> open_feeds;
  bool operator==(const RulesViewState&) const = default;
};

struct BadgeState {
  std::optional<std::uint64_t> first_shown;  // whole seconds since 1970-01-01 UTC
  bool opened = false;
  bool operator==(const BadgeState&) const = default;
};

// Column id to visible, as the page names its columns; ordered by key.
using ActivityColumns = std::map<std::string, bool>;

struct AppState {
  std::optional<WindowState> window;
  bool onboarding_complete = false;
  bool welcome_seen = false;
  std::uint32_t accepted_terms_version = 0;  // 0: never accepted
  bool start_with_windows_offered = false;
  ShellSelection selection = ViewSelection{};
  // Written back as found; nothing sets it.
  std::optional<TunnelContention> dismissed_tunnel_contention;
  RulesViewState rules_view;
  ActivityColumns activity_columns;
  BadgeState feedback_badge;
  bool operator==(const AppState&) const = default;
};

// The strict read of the whole file: one object, keys in any order, unknown keys skipped at
// every level, a known key given twice or a value of the wrong type a fault.
[[nodiscard]] Result<AppState> parse_app_state(std::string_view text);
// The file form: pretty JSON with a two-space indent, every key in its fixed order, no line
// break after the last "}". A window with a value that is not finite is written as null, as
// JSON has no number for it.
std::string app_state_text(const AppState& state);

// The selection by the same rules, from a page payload's text.
[[nodiscard]] Result<ShellSelection> parse_shell_selection(std::string_view text);
// The compact form the "selection" push carries: {"kind":"view","view":"activity"}.
void append_shell_selection(std::string& out, const ShellSelection& selection);

// Where the state is kept.
struct StateFiles {
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
};

// Never fails and logs nothing: a missing, unreadable or malformed file gives the defaults.
AppState load_app_state(const StateFiles& where);
// Writes the whole record through a temporary file and a rename, so a crash or a full disk
// never leaves a half-written file (which would load as the defaults and send the user
// through the terms and onboarding again). A present file that does not read is kept beside
// it first (app-state.json.bad-<time>).
[[nodiscard]] Result<> save_app_state(const StateFiles& where, const AppState& state);

ShellSelection load_saved_selection(const StateFiles& where);
ActivityColumns load_activity_columns(const StateFiles& where);

// The first matching entry's state, else the section's default.
bool section_expanded(std::span<const SectionState> sections, std::uint32_t group_id,
                      const RulesSection& section);
// Flips one section in the controller's list: the first matching entry's state (else the
// default) is turned over, every matching entry goes, and an entry is appended only when
// the new state differs from the default.
void toggle_section_state(std::vector<SectionState>& sections, std::uint32_t group_id,
                          const RulesSection& section);
// Keeps only the entries of the groups that exist.
void prune_rules_view(RulesViewState& view, std::span<const std::uint32_t> group_ids);

// Loads the file, lets `change` alter the record and saves it unless `change` returns false,
// all under one lock of the process, so that no writer's change is lost to another's. Every
// writer of the file goes through here.
[[nodiscard]] Result<> update_app_state(const StateFiles& where,
                                        const std::function<bool(AppState&)>& change);

// The writers of single fields: each loads the file, changes its field and saves the whole.
// They log nothing; each caller logs its own warning with the error.
[[nodiscard]] Result<> persist_window_bounds(const StateFiles& where, const WindowState& window);
[[nodiscard]] Result<> persist_onboarding_complete(const StateFiles& where);
[[nodiscard]] Result<> persist_welcome_seen(const StateFiles& where);
[[nodiscard]] Result<> persist_terms_accepted(const StateFiles& where);  // the current version
// Saves nothing when the answer is on file already.
[[nodiscard]] Result<> persist_start_with_windows_answer(const StateFiles& where);
[[nodiscard]] Result<> persist_selection(const StateFiles& where, const ShellSelection& selection);
// Both lists, pruned to the groups that exist.
[[nodiscard]] Result<> persist_rules_view(const StateFiles& where, RulesViewState view,
                                          std::span<const std::uint32_t> group_ids);
// Replaces the stored map whole.
[[nodiscard]] Result<> persist_activity_columns(const StateFiles& where, ActivityColumns columns);

}  // namespace pivane::core
