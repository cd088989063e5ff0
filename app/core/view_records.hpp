// The records the page shows, and their JSON writers. Each record is one compact object
// with camelCase keys in a fixed order, every key written (absent values as null). Every
// label, sentence and tone is computed before it gets here: the page only lays them out.
// The writers cannot fail: a text that is not valid UTF-8 is written with U+FFFD in place of
// its bad bytes, and a number that is not finite as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/terms.hpp"

namespace pivane::core {

// ---- The rules page (channel "rules").

struct ContentionAlert {
  std::string heading;
  std::string body;
  bool looping = false;
  // The defaulted comparison covers every field, nested records and vectors included, so two whole
  // views can be compared with ==. A new field joins the comparison by itself, but not the JSON,
  // where its writer must be extended by hand.
  bool operator==(const ContentionAlert&) const = default;
};

// Held in an optional on the card, so a group with nothing to say about coverage has no
// CoverageLine at all rather than one with empty strings.
struct CoverageLine {
  std::string kind;
  std::string line;
  std::string detail;
  bool operator==(const CoverageLine&) const = default;
};

struct LeftOutNote {
  std::string short_text;  // "short"
  std::string title;
  std::string detail;
  bool operator==(const LeftOutNote&) const = default;
};

struct BlockedNote {
  std::string label;
  std::string reason;
  bool quiet = false;
  bool operator==(const BlockedNote&) const = default;
};

// The names sent to the page come from the kStatuses table in view_records.cpp; an enumerator
// added here needs a row there.
enum class InterfaceStatus { Live, Blocked, Offline };  // "live", "blocked", "offline"

// A default option is Live yet not selectable, so the status alone does not say whether it can be
// chosen.
struct InterfaceOption {
  std::string key;
  std::string label;
  bool selectable = false;
  InterfaceStatus status = InterfaceStatus::Live;
  bool operator==(const InterfaceOption&) const = default;
};

enum class AddressFamily { Ipv4, Ipv6 };  // "IPv4", "IPv6"

struct RuleChip {
  AddressFamily family = AddressFamily::Ipv4;
  std::string interface_name;  // "interface"
  bool operator==(const RuleChip&) const = default;
};

struct RuleEditValues {
  std::string addresses;
  std::string name;
  bool enabled = false;
  // Absent is sent as null and differs from an empty string, which is sent as "".
  std::optional<std::string> target;
  bool operator==(const RuleEditValues&) const = default;
};

enum class ConfirmTone { Info, Danger };  // "info", "danger"

// A row holds up to two of these, reset and remove, each absent when the row does not offer that
// action.
struct ConfirmAction {
  std::string label;
  std::string title;
  std::string body;
  std::string confirm;
  ConfirmTone tone = ConfirmTone::Info;
  bool operator==(const ConfirmAction&) const = default;
};

struct RuleRow {
  std::uint32_t id = 0;
  std::uint32_t group_id = 0;
  // Unlike name, this may be missing altogether, which reaches the page as null.
  std::optional<std::string> title;
  std::string name;
  // Plain texts; chips that carry an address family are held in system_routed_split instead.
  std::vector<std::string> chips;
  bool is_catchall = false;
  bool is_automatic = false;
  bool enabled = true;  // a rule switched off stays listed, shown as off
  std::uint32_t record_count = 0;
  std::optional<BlockedNote> blocked;
  // The type does not tie this to interface_options, so the builder has to keep the two in step.
  std::optional<std::string> interface_current;
  std::vector<InterfaceOption> interface_options;
  std::optional<std::string> system_routed_label;
  std::vector<RuleChip> system_routed_split;
  bool show_menu = false;
  // The optionals from here on are independent of show_menu in this record; a builder that sets
  // one should consider the others.
  std::optional<RuleEditValues> edit;
  std::optional<ConfirmAction> reset;
  std::optional<ConfirmAction> remove;  // "delete"
  bool operator==(const RuleRow&) const = default;
};

// Other is the kind a GroupSection starts with, so a section whose kind is never set is sent as
// "other".
enum class SectionKind { Internet, Cgnat, Local, System, Other };  // "internet", ... "other"

struct GroupSection {
  // The label is part of the key: the section labelled "CGNAT" has the key "category:CGNAT".
  // Rewording a label therefore changes the key of its section.
  std::string key;  // "catchall", or "category:" and the category's label
  std::string title;
  std::string summary;
  std::string detail;
  SectionKind kind = SectionKind::Other;
  bool open = false;
  bool is_catchall = false;
  bool is_system = false;
  // Written in this order, so the rows must be sorted before they are stored here.
  std::vector<RuleRow> rows;
  bool operator==(const GroupSection&) const = default;
};

enum class GroupIcon { Globe, AppWindow, Folder, Server, Package };  // "globe", "app-window", ...

// Optional notes sit beside plain flags here: an absent coverage or left_out means there is
// nothing to show, while the flags are sent as true or false in every case.
struct GroupCard {
  std::uint32_t id = 0;
  std::string name;
  std::string path;
  std::optional<CoverageLine> coverage;
  GroupIcon icon = GroupIcon::Globe;
  bool is_catchall_group = false;
  bool deletable = false;
  std::vector<GroupSection> sections;
  std::optional<LeftOutNote> left_out;
  bool operator==(const GroupCard&) const = default;
};

struct RulesPageView {
  std::optional<ContentionAlert> contention;
  std::vector<GroupCard> groups;
  // SettingsView has a member of the same name. The two are separate copies sent in separate
  // records, so a change to the setting has to reach both.
  bool hide_system_rules = false;
  bool operator==(const RulesPageView&) const = default;
};

// ---- The status banner (channel "status").

struct StatusCheck {
  std::string label;
  bool ok = false;
  bool operator==(const StatusCheck&) const = default;
};

struct StatusAlert {
  std::string heading;
  std::string body;
  // Kept in the order the checks depend on each other. With the driver not installed there are two
  // entries, "Service connected" with ok true and "Driver installed" with ok false; the later
  // checks are left out because they could not hold.
  std::vector<StatusCheck> checks;
  bool operator==(const StatusAlert&) const = default;
};

// An empty alert is the normal state and covers both a healthy service and one whose state is not
// known yet.
struct StatusView {
  std::optional<StatusAlert> alert;
  bool operator==(const StatusView&) const = default;
};

// ---- The activity table (channel "activity").

enum class SubjectKind { App, Service, PackagedApp, Unclaimable };  // "app", ... "unclaimable"
enum class ActionTone { Good, Danger, Warn, Neutral };              // "good", ... "neutral"

// Ids, names and texts are copied into the row, so it needs neither the rules nor the activity
// snapshot once it is built.
struct ActivityRow {
  std::string key;
  std::uint32_t rule_id = 0;
  std::string rule_label;
  std::string app;
  std::string app_label;
  std::optional<std::string> process_description;
  std::string process_path;
  std::optional<std::string> folder;
  std::optional<std::string> packaged_app_name;
  // Optional, so that a row without an owning group is not confused with one owned by a group
  // whose id is 0.
  std::optional<std::uint32_t> owning_group_id;
  SubjectKind subject = SubjectKind::App;
  std::optional<std::string> packaged_app;
  std::optional<std::string> service;
  std::optional<std::string> service_display_name;
  std::string protocol;
  std::optional<std::string> destination;
  // Sixteen bits match the range of a port, 0 to 65535, and the optional keeps "no port" apart
  // from port 0.
  std::optional<std::uint16_t> destination_port;
  std::optional<std::uint16_t> local_port;
  std::string action;
  ActionTone action_tone = ActionTone::Neutral;
  std::optional<std::string> action_detail;
  std::optional<std::string> egress;
  bool egress_mono = false;
  std::uint32_t count = 0;
  // A double holds whole milliseconds exactly up to 2^53, about 9.0e15, while present times are
  // near 1.7e12.
  double at_millis = 0;  // milliseconds since 1970-01-01 UTC
  std::string seen;
  std::optional<std::string> warning;
  bool operator==(const ActivityRow&) const = default;
};

// The two lists are stored separately, each with complete rows, so neither refers to the other by
// index.
struct ActivityPageView {
  std::vector<ActivityRow> collapsed;
  std::vector<ActivityRow> raw;
  bool operator==(const ActivityPageView&) const = default;
};

// ---- The other records.

struct SettingsView {
  std::uint32_t activity_retention_secs = 0;
  std::uint32_t activity_max_records = 0;
  // The bounds are data like the values above them; this record does not enforce that a value lies
  // between its minimum and maximum.
  std::uint32_t retention_min_secs = 0;
  std::uint32_t retention_max_secs = 0;
  std::uint32_t records_min = 0;
  std::uint32_t records_max = 0;
  bool close_to_tray = false;
  bool hide_system_rules = false;
  bool start_with_windows = false;
  bool operator==(const SettingsView&) const = default;
};

struct OfferView {
  bool show = false;
  bool operator==(const OfferView&) const = default;
};

struct ThemeView {
  ThemeWire preference = ThemeWire::System;
  bool operator==(const ThemeView&) const = default;
};

struct ModeView {
  // A string rather than an enum, so the compiler does not catch a word outside this list.
  std::string mode;  // "terms", "welcome", "onboarding", "ready", "error"
  std::optional<std::string> message;
  bool operator==(const ModeView&) const = default;
};

// ---- The writers: each appends its record to the buffer.

void append_contention_alert(std::string& out, const ContentionAlert& r);
// The writers add no separator, so two calls in a row leave two adjacent objects, which together
// are not one JSON text. Put them in an array or clear the buffer in between.
void append_coverage_line(std::string& out, const CoverageLine& r);
void append_left_out_note(std::string& out, const LeftOutNote& r);
void append_blocked_note(std::string& out, const BlockedNote& r);
void append_interface_option(std::string& out, const InterfaceOption& r);
void append_rule_chip(std::string& out, const RuleChip& r);
void append_rule_edit_values(std::string& out, const RuleEditValues& r);
void append_confirm_action(std::string& out, const ConfirmAction& r);
void append_rule_row(std::string& out, const RuleRow& r);
void append_group_section(std::string& out, const GroupSection& r);
void append_group_card(std::string& out, const GroupCard& r);
void append_rules_page_view(std::string& out, const RulesPageView& r);
void append_status_check(std::string& out, const StatusCheck& r);
void append_status_alert(std::string& out, const StatusAlert& r);
void append_status_view(std::string& out, const StatusView& r);
void append_activity_row(std::string& out, const ActivityRow& r);
void append_activity_page_view(std::string& out, const ActivityPageView& r);
void append_settings_view(std::string& out, const SettingsView& r);
void append_offer_view(std::string& out, const OfferView& r);
void append_theme_view(std::string& out, const ThemeView& r);
void append_mode_view(std::string& out, const ModeView& r);
void append_terms_section(std::string& out, const TermsSection& r);
void append_terms_view(std::string& out, const TermsView& r);

}  // namespace pivane::core
