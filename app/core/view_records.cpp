/*
 * Serialises the page's records to compact JSON by appending to a string that the caller owns. A
 * writer opens its object through first_key, adds the other members through key and closes the
 * brace itself; nested records are written by handing their append function to optional or list.
 * Texts pass through text, which repairs bad UTF-8, and enums through the name tables at the top.
 * Nothing is cleared or returned, so what stands before and after a record is up to the caller.
 * Members are listed by hand, so a field added to a record stays out of the output until its
 * writer names it.
 */
#include "app/core/view_records.hpp"

#include <array>

#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

using json::EnumName;
using json::write::boolean;
using json::write::key;
using json::write::list;
using json::write::number;

// The string beside each enumerator is what the page receives, so editing it changes the wire
// format. The compiler does not tie a table to its enum: a new enumerator needs a row here and a
// larger array size.
constexpr std::array<EnumName<InterfaceStatus>, 3> kStatuses{
    {{InterfaceStatus::Live, "live"},
     {InterfaceStatus::Blocked, "blocked"},
     {InterfaceStatus::Offline, "offline"}}};
constexpr std::array<EnumName<AddressFamily>, 2> kFamilies{
    {{AddressFamily::Ipv4, "IPv4"}, {AddressFamily::Ipv6, "IPv6"}}};
constexpr std::array<EnumName<ConfirmTone>, 2> kTones{
    {{ConfirmTone::Info, "info"}, {ConfirmTone::Danger, "danger"}}};
constexpr std::array<EnumName<SectionKind>, 5> kSectionKinds{{{SectionKind::Internet, "internet"},
                                                              {SectionKind::Cgnat, "cgnat"},
                                                              {SectionKind::Local, "local"},
                                                              {SectionKind::System, "system"},
                                                              {SectionKind::Other, "other"}}};
// These names are hyphenated where needed ("app-window"), unlike the camelCase used for the
// subjects below; the page must match each spelling exactly.
constexpr std::array<EnumName<GroupIcon>, 5> kIcons{{{GroupIcon::Globe, "globe"},
                                                     {GroupIcon::AppWindow, "app-window"},
                                                     {GroupIcon::Folder, "folder"},
                                                     {GroupIcon::Server, "server"},
                                                     {GroupIcon::Package, "package"}}};
constexpr std::array<EnumName<SubjectKind>, 4> kSubjects{
    {{SubjectKind::App, "app"},
     {SubjectKind::Service, "service"},
     {SubjectKind::PackagedApp, "packagedApp"},
     {SubjectKind::Unclaimable, "unclaimable"}}};
constexpr std::array<EnumName<ActionTone>, 4> kActionTones{{{ActionTone::Good, "good"},
                                                            {ActionTone::Danger, "danger"},
                                                            {ActionTone::Warn, "warn"},
                                                            {ActionTone::Neutral, "neutral"}}};

// Opens an object with its first key.
void first_key(std::string& out, std::string_view name) {
  // The true marks the first member, which takes no comma in front of it. Later members call key
  // without it, so first_key must come exactly once and before them.
  out += '{';
  key(out, name, true);
}

// The page takes the record as one UTF-8 text, so a bad byte from outside (a program's
// name, say) must not spoil the whole record.
void text(std::string& out, std::string_view value) {
  // Valid text is quoted as it stands; other text makes a round trip through UTF-16 first, which
  // costs two conversions. The function shares its name with the namespace, but a name before ::
  // is looked up only among namespaces and types, so text:: still reaches the helpers.
  if (text::is_valid_utf8(value))
    json::append_quoted(out, value);
  else
    json::append_quoted(out, text::from_utf16_lossy(text::to_utf16(value)));
}

// Each element goes through text on its own, so one string with bad bytes is repaired without
// touching its neighbours.
void text_list(std::string& out, const std::vector<std::string>& values) {
  list(out, values, [](std::string& o, const std::string& v) { text(o, v); });
}

// N is deduced from the table, so one template serves tables of different lengths. The name skips
// the UTF-8 check because the tables hold only ASCII literals.
template <class E, std::size_t N>
void name(std::string& out, const std::array<EnumName<E>, N>& table, E value) {
  json::append_quoted(out, json::name_of(table, value));
}

// When plain_decimal gives no digits, null takes their place, because JSON has no notation for NaN
// or infinity and a bare word would make the whole record unreadable.
void finite_number(std::string& out, double value) {
  if (auto digits = json::write::plain_decimal(value))
    out += *digits;
  else
    out += "null";
}

// A present value with its writer, or null.
template <class T, class Write>
void optional(std::string& out, const std::optional<T>& value, Write write) {
  // The key has already been written when this runs, so a value has to follow it; leaving it out
  // would break the object.
  if (value)
    write(out, *value);
  else
    out += "null";
}

// An absent string becomes null and an empty one becomes "", so the page can tell the two apart.
void optional_text(std::string& out, const std::optional<std::string>& value) {
  optional(out, value, [](std::string& o, const std::string& v) { text(o, v); });
}

// Int is deduced from the optional, so the same code writes 32-bit ids and 16-bit ports. An absent
// port comes out as null, not as 0.
template <class Int>
void optional_number(std::string& out, const std::optional<Int>& value) {
  optional(out, value, [](std::string& o, Int v) { number(o, v); });
}

}  // namespace

void append_contention_alert(std::string& out, const ContentionAlert& r) {
  first_key(out, "heading");
  text(out, r.heading);
  key(out, "body");
  text(out, r.body);
  key(out, "looping");
  boolean(out, r.looping);
  out += '}';
}

// All three members are plain strings and never null; a card without coverage shows that one level
// up, where its "coverage" member is null.
void append_coverage_line(std::string& out, const CoverageLine& r) {
  first_key(out, "kind");
  text(out, r.kind);
  key(out, "line");
  text(out, r.line);
  key(out, "detail");
  text(out, r.detail);
  out += '}';
}

// The key is "short", while the field is called short_text because short is a C++ keyword.
void append_left_out_note(std::string& out, const LeftOutNote& r) {
  first_key(out, "short");
  text(out, r.short_text);
  key(out, "title");
  text(out, r.title);
  key(out, "detail");
  text(out, r.detail);
  out += '}';
}

void append_blocked_note(std::string& out, const BlockedNote& r) {
  first_key(out, "label");
  text(out, r.label);
  key(out, "reason");
  text(out, r.reason);
  key(out, "quiet");
  boolean(out, r.quiet);
  out += '}';
}

// The two members selectable and status are copied independently. Nothing here checks that they
// agree, so whoever fills the option has to keep them consistent.
void append_interface_option(std::string& out, const InterfaceOption& r) {
  first_key(out, "key");
  text(out, r.key);
  key(out, "label");
  text(out, r.label);
  key(out, "selectable");
  boolean(out, r.selectable);
  key(out, "status");
  name(out, kStatuses, r.status);
  out += '}';
}

// An IPv4 chip for "Ethernet" gives {"family":"IPv4","interface":"Ethernet"}.
void append_rule_chip(std::string& out, const RuleChip& r) {
  first_key(out, "family");
  name(out, kFamilies, r.family);
  key(out, "interface");
  text(out, r.interface_name);
  out += '}';
}

void append_rule_edit_values(std::string& out, const RuleEditValues& r) {
  first_key(out, "addresses");
  text(out, r.addresses);
  key(out, "name");
  text(out, r.name);
  key(out, "enabled");
  boolean(out, r.enabled);
  key(out, "target");
  optional_text(out, r.target);
  out += '}';
}

// Serves both the "reset" and the "delete" member of a rule row, so a key added here appears in
// both.
void append_confirm_action(std::string& out, const ConfirmAction& r) {
  first_key(out, "label");
  text(out, r.label);
  key(out, "title");
  text(out, r.title);
  key(out, "body");
  text(out, r.body);
  key(out, "confirm");
  text(out, r.confirm);
  key(out, "tone");
  name(out, kTones, r.tone);
  out += '}';
}

// Nested records and lists receive their append functions as writers, so each inner object opens
// and closes its own braces, and this function closes only the row's.
void append_rule_row(std::string& out, const RuleRow& r) {
  first_key(out, "id");
  number(out, r.id);
  key(out, "groupId");
  number(out, r.group_id);
  key(out, "title");
  optional_text(out, r.title);
  key(out, "name");
  text(out, r.name);
  key(out, "chips");
  text_list(out, r.chips);
  key(out, "isCatchall");
  boolean(out, r.is_catchall);
  key(out, "isAutomatic");
  boolean(out, r.is_automatic);
  key(out, "enabled");
  boolean(out, r.enabled);
  key(out, "recordCount");
  number(out, r.record_count);
  key(out, "blocked");
  optional(out, r.blocked, append_blocked_note);
  key(out, "interfaceCurrent");
  optional_text(out, r.interface_current);
  key(out, "interfaceOptions");
  list(out, r.interface_options, append_interface_option);
  key(out, "systemRoutedLabel");
  optional_text(out, r.system_routed_label);
  key(out, "systemRoutedSplit");
  list(out, r.system_routed_split, append_rule_chip);
  key(out, "showMenu");
  boolean(out, r.show_menu);
  key(out, "edit");
  optional(out, r.edit, append_rule_edit_values);
  key(out, "reset");
  optional(out, r.reset, append_confirm_action);
  // The field is named remove because delete is a C++ keyword; the page sees "delete".
  key(out, "delete");
  optional(out, r.remove, append_confirm_action);
  out += '}';
}

// The kind, isCatchall and isSystem members are written as given, with none derived from another,
// so the builder must set them to match.
void append_group_section(std::string& out, const GroupSection& r) {
  first_key(out, "key");
  text(out, r.key);
  key(out, "title");
  text(out, r.title);
  key(out, "summary");
  text(out, r.summary);
  key(out, "detail");
  text(out, r.detail);
  key(out, "kind");
  name(out, kSectionKinds, r.kind);
  key(out, "open");
  boolean(out, r.open);
  key(out, "isCatchall");
  boolean(out, r.is_catchall);
  key(out, "isSystem");
  boolean(out, r.is_system);
  key(out, "rows");
  list(out, r.rows, append_rule_row);
  out += '}';
}

void append_group_card(std::string& out, const GroupCard& r) {
  first_key(out, "id");
  number(out, r.id);
  key(out, "name");
  text(out, r.name);
  key(out, "path");
  text(out, r.path);
  key(out, "coverage");
  optional(out, r.coverage, append_coverage_line);
  key(out, "icon");
  name(out, kIcons, r.icon);
  key(out, "isCatchallGroup");
  boolean(out, r.is_catchall_group);
  key(out, "deletable");
  boolean(out, r.deletable);
  key(out, "sections");
  list(out, r.sections, append_group_section);
  key(out, "leftOut");
  optional(out, r.left_out, append_left_out_note);
  out += '}';
}

// The tree of groups, sections and rows is written depth first into the one buffer, with no JSON
// value built in between. The output order is the order of the vectors, so sorting has to be
// finished before this call.
void append_rules_page_view(std::string& out, const RulesPageView& r) {
  first_key(out, "contention");
  optional(out, r.contention, append_contention_alert);
  key(out, "groups");
  list(out, r.groups, append_group_card);
  key(out, "hideSystemRules");
  boolean(out, r.hide_system_rules);
  out += '}';
}

void append_status_check(std::string& out, const StatusCheck& r) {
  first_key(out, "label");
  text(out, r.label);
  key(out, "ok");
  boolean(out, r.ok);
  out += '}';
}

// The order of the checks carries meaning: build_status_view ends the list at the first check that
// fails.
void append_status_alert(std::string& out, const StatusAlert& r) {
  first_key(out, "heading");
  text(out, r.heading);
  key(out, "body");
  text(out, r.body);
  key(out, "checks");
  list(out, r.checks, append_status_check);
  out += '}';
}

// With no alert the whole record is {"alert":null}, which is what the empty result of
// build_status_view turns into.
void append_status_view(std::string& out, const StatusView& r) {
  first_key(out, "alert");
  optional(out, r.alert, append_status_alert);
  out += '}';
}

// Used for the collapsed and the raw list alike, so the rows of both have the same shape.
void append_activity_row(std::string& out, const ActivityRow& r) {
  first_key(out, "key");
  text(out, r.key);
  key(out, "ruleId");
  number(out, r.rule_id);
  key(out, "ruleLabel");
  text(out, r.rule_label);
  key(out, "app");
  text(out, r.app);
  key(out, "appLabel");
  text(out, r.app_label);
  key(out, "processDescription");
  optional_text(out, r.process_description);
  key(out, "processPath");
  text(out, r.process_path);
  key(out, "folder");
  optional_text(out, r.folder);
  key(out, "packagedAppName");
  optional_text(out, r.packaged_app_name);
  key(out, "owningGroupId");
  optional_number(out, r.owning_group_id);
  key(out, "subject");
  name(out, kSubjects, r.subject);
  key(out, "packagedApp");
  optional_text(out, r.packaged_app);
  key(out, "service");
  optional_text(out, r.service);
  key(out, "serviceDisplayName");
  optional_text(out, r.service_display_name);
  key(out, "protocol");
  text(out, r.protocol);
  key(out, "destination");
  optional_text(out, r.destination);
  key(out, "destinationPort");
  optional_number(out, r.destination_port);
  key(out, "localPort");
  optional_number(out, r.local_port);
  key(out, "action");
  text(out, r.action);
  key(out, "actionTone");
  name(out, kActionTones, r.action_tone);
  key(out, "actionDetail");
  optional_text(out, r.action_detail);
  key(out, "egress");
  optional_text(out, r.egress);
  key(out, "egressMono");
  boolean(out, r.egress_mono);
  key(out, "count");
  number(out, r.count);
  // This is a double, unlike the integer members around it, so it needs the writer that can fall
  // back to null.
  key(out, "atMillis");
  finite_number(out, r.at_millis);
  key(out, "seen");
  text(out, r.seen);
  key(out, "warning");
  optional_text(out, r.warning);
  out += '}';
}

// Both lists are written out in full, so a row present in both is sent twice.
void append_activity_page_view(std::string& out, const ActivityPageView& r) {
  first_key(out, "collapsed");
  list(out, r.collapsed, append_activity_row);
  key(out, "raw");
  list(out, r.raw, append_activity_row);
  out += '}';
}

// The limits travel with the current values, and no value is clamped to them here.
void append_settings_view(std::string& out, const SettingsView& r) {
  first_key(out, "activityRetentionSecs");
  number(out, r.activity_retention_secs);
  key(out, "activityMaxRecords");
  number(out, r.activity_max_records);
  key(out, "retentionMinSecs");
  number(out, r.retention_min_secs);
  key(out, "retentionMaxSecs");
  number(out, r.retention_max_secs);
  key(out, "recordsMin");
  number(out, r.records_min);
  key(out, "recordsMax");
  number(out, r.records_max);
  key(out, "closeToTray");
  boolean(out, r.close_to_tray);
  key(out, "hideSystemRules");
  boolean(out, r.hide_system_rules);
  key(out, "startWithWindows");
  boolean(out, r.start_with_windows);
  out += '}';
}

void append_offer_view(std::string& out, const OfferView& r) {
  first_key(out, "show");
  boolean(out, r.show);
  out += '}';
}

void append_theme_view(std::string& out, const ThemeView& r) {
  first_key(out, "preference");
  // This bypasses the repair done by text, so theme_name has to return valid UTF-8.
  json::append_quoted(out, theme_name(r.preference));
  out += '}';
}

// The mode is a free string with no name table behind it, so a misspelt mode would reach the page
// unnoticed.
void append_mode_view(std::string& out, const ModeView& r) {
  first_key(out, "mode");
  text(out, r.mode);
  key(out, "message");
  optional_text(out, r.message);
  out += '}';
}

void append_terms_section(std::string& out, const TermsSection& r) {
  first_key(out, "heading");
  text(out, r.heading);
  key(out, "paragraphs");
  text_list(out, r.paragraphs);
  out += '}';
}

// Sections and their paragraphs keep their vector order, which is the reading order of the text.
void append_terms_view(std::string& out, const TermsView& r) {
  first_key(out, "title");
  text(out, r.title);
  key(out, "version");
  number(out, r.version);
  key(out, "effectiveDate");
  text(out, r.effective_date);
  key(out, "sections");
  list(out, r.sections, append_terms_section);
  out += '}';
}

}  // namespace pivane::core
