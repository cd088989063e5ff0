/*
 * Keeps what the app remembers between runs in one JSON file and turns it into an AppState and
 * back. Reading checks the text for UTF-8 and then goes through one read function per record; the
 * first fault thrown rejects the whole document. Writing goes through Writer, which lays out the
 * same fields, so a new field needs both sides. The persist functions all pass through
 * update_app_state, which loads, changes and saves under one mutex for the process. A file that
 * cannot be read or parsed loads as the defaults, and saving first has such a file kept as a copy.
 */
#include "app/core/app_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <mutex>

#include "app/core/terms.hpp"
#include "common/data_paths.hpp"
#include "common/json.hpp"
#include "common/json_file.hpp"
#include "common/json_records.hpp"
#include "common/json_write.hpp"
#include "common/kept_copy.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kAppStateTarget = "pivane::core::app_state";

using namespace json::records;
using json::EnumName;
using rules::DestinationCategory;

// Used for reading and for writing. Renaming an entry makes files with the old name fail to parse,
// which loses the whole state and not just the selection.
constexpr std::array<EnumName<ShellView>, 4> kViews{{{ShellView::Activity, "activity"},
                                                     {ShellView::Settings, "settings"},
                                                     {ShellView::Help, "help"},
                                                     {ShellView::Feedback, "feedback"}}};
// The position counts: read_selection takes index 0 as a view and the other as an app.
// write_selection spells the same two names itself.
constexpr std::array<std::string_view, 2> kSelectionKinds{"view", "app"};
constexpr std::array<EnumName<DestinationCategory>, 4> kCategories{
    {{DestinationCategory::Internet, "internet"},
     {DestinationCategory::Cgnat, "cgnat"},
     {DestinationCategory::LocalNetwork, "local_network"},
     {DestinationCategory::System, "system"}}};
// The position counts here too: read_section takes index 0 as the form with a category inside.
constexpr std::array<std::string_view, 2> kSectionForms{"category", "catchall"};

// ---------------------------------------------------------------------------------------
// Reading. Every record of the file is an object; the array form of records does not apply.

template <std::size_t N, class F>
void read_object(TextSource& s, std::string_view expecting, const std::array<FieldSpec, N>& fields,
                 F read_field) {
  if (s.peek() != Kind::Object) throw s.invalid_type(expecting);
  read_record(s, expecting, fields, read_field);
}

// The list of names for the message is built once for each enum type and table size, so an enum
// may have only one table of a given size passed here.
template <class E, std::size_t N>
E read_name(TextSource& s, const std::array<EnumName<E>, N>& table) {
  static const auto names = json::names_of(table);
  const std::string name = read_text(s);
  if (auto value = json::value_of(table, name)) return *value;
  throw s.error(
      fmt::format("unknown variant `{}`, expected {}", name, json::expected_names(names)));
}

float read_f32(TextSource& s) {
  if (s.peek() != Kind::Number) throw s.invalid_type("f32");
  const Number n = s.read_number();
  switch (n.kind) {
    // Integers above 2^24 may be rounded: 16777217 is read as 16777216.
    case Number::Unsigned:
      return static_cast<float>(n.u);
    case Number::Negative:
      return static_cast<float>(n.i);
    // The largest float is 2^128 - 2^104, so the halfway point is 2^128 - 2^103. By that bound
    // 3.4e38 is read and 3.5e38 is refused, where a plain cast would not give a finite float.
    default:
      // From halfway between the largest float and 2^128 on, the nearest float is infinite.
      if (std::fabs(n.f) >= std::ldexp(1.0, 128) - std::ldexp(1.0, 103))
        throw s.error("number out of range");
      return static_cast<float>(n.f);
  }
}

WindowState read_window(TextSource& s) {
  static constexpr std::array<FieldSpec, 4> kFields{
      {{"x", true, false}, {"y", true, false}, {"width", true, false}, {"height", true, false}}};
  WindowState w;
  // In the order of kFields, because read_object passes the index of the field it met: 2 is the
  // width in both.
  float* const values[] = {&w.x, &w.y, &w.width, &w.height};
  read_object(s, "struct WindowState", kFields, [&](std::size_t i) { *values[i] = read_f32(s); });
  return w;
}

// A selection field read before the kind is known: its value, or the fault that counts only
// when the field turns out to belong to the variant.
template <class T>
using Deferred = std::optional<std::variant<T, Fault>>;

// The fault of a value of another type, which is consumed.
Fault wrong_type(TextSource& s, std::string_view expected) {
  // Has to be asked before invalid_type, which moves past a scalar; afterwards peek would describe
  // whatever follows it.
  const bool container = s.peek() == Kind::Array || s.peek() == Kind::Object;
  Fault f = s.invalid_type(expected);  // consumes a scalar only
  // Leaves the source behind the value in both cases, so the remaining keys of the selection can
  // still be read.
  if (container) s.skip_value();
  return f;
}

// Returns its faults instead of throwing them, as the number may belong to the other variant.
// {"kind":"view","view":"help","id":-1} reads as the help view, because nobody takes the id.
std::variant<std::uint32_t, Fault> read_deferred_u32(TextSource& s) {
  if (s.peek() != Kind::Number) return wrong_type(s, "u32");
  const Number n = s.read_number_unbounded();  // of any size: judged once the kind is known
  switch (n.kind) {
    case Number::Float:
      return s.error(
          fmt::format("invalid type: floating point `{}`, expected u32", json::format_float(n.f)));
    case Number::Negative:
      return s.error(fmt::format("invalid value: integer `{}`, expected u32", n.i));
    default:
      // 4294967295 passes and 4294967296 does not; without this test the cast would wrap the
      // latter to 0.
      if (n.u > 0xFFFFFFFFu)
        return s.error(fmt::format("invalid value: integer `{}`, expected u32", n.u));
      return static_cast<std::uint32_t>(n.u);
  }
}

// An unknown view name is returned as a fault as well, so it does no harm to a selection whose
// kind is "app".
std::variant<ShellView, Fault> read_deferred_view(TextSource& s) {
  if (s.peek() != Kind::String) return wrong_type(s, "a string");
  const std::string name = s.read_string();
  if (auto view = json::value_of(kViews, name)) return *view;
  static const auto names = json::names_of(kViews);
  return s.error(
      fmt::format("unknown variant `{}`, expected {}", name, json::expected_names(names)));
}

// Reads a field that may be met twice; a repeat is a fault of its own, whatever it holds.
template <class T, class Read>
void read_deferred(TextSource& s, Deferred<T>& field, std::string_view name, Read read) {
  std::optional<Fault> repeated;
  // Made while the source still stands behind the key. The value is read all the same, to get past
  // it.
  if (field) repeated = s.error_after_key(fmt::format("duplicate field `{}`", name));
  auto value = read(s);
  // A repeat overwrites even a good first value with the fault, so {"kind":"app","id":1,"id":1} is
  // refused, while the same repeat under "view" is ignored.
  field = repeated ? decltype(value){*repeated} : value;
}

// Settles a deferred field once the kind is known: never met throws `missing`, a stored fault is
// thrown now, and otherwise the value comes back.
template <class T>
T take(const Deferred<T>& field, Fault missing) {
  if (!field) throw missing;
  if (const Fault* f = std::get_if<Fault>(&*field)) throw *f;
  return std::get<T>(*field);
}

// `kind` may stand anywhere among the keys, so `view` and `id` are read as they come and
// judged once the object is through.
ShellSelection read_selection(TextSource& s) {
  if (s.peek() != Kind::Object) throw s.invalid_type("internally tagged enum ShellSelection");
  s.begin_object();
  std::optional<std::size_t> kind;
  Deferred<ShellView> view;
  Deferred<std::uint32_t> id;
  std::string key;
  while (s.next_key(key)) {
    if (key == "kind") {
      // Each variant needs the kind, so its faults are thrown at once and not deferred.
      if (kind) throw s.error_after_key("duplicate field `kind`");
      if (s.peek() != Kind::String) throw s.invalid_type("variant identifier");
      const std::string name = s.read_string();
      auto it = std::find(kSelectionKinds.begin(), kSelectionKinds.end(), name);
      if (it == kSelectionKinds.end())
        throw s.error(fmt::format("unknown variant `{}`, expected {}", name,
                                  json::expected_names(kSelectionKinds)));
      kind = static_cast<std::size_t>(it - kSelectionKinds.begin());
    } else if (key == "view") {
      read_deferred(s, view, key, read_deferred_view);
    } else if (key == "id") {
      read_deferred(s, id, key, read_deferred_u32);
    } else {
      // Unknown keys are passed over, whatever value they hold.
      s.skip_value();
    }
  }
  s.end_object();
  if (!kind) throw s.error("missing field `kind`");
  // Only the field of the chosen variant is taken; a fault held in the other one is dropped with
  // it.
  if (*kind == 0) return ViewSelection{take(view, s.error("missing field `view`"))};
  return AppSelection{take(id, s.error("missing field `id`"))};
}

// Accepts two forms: {"category":"system"} sets the category, and the bare string "catchall"
// leaves it empty, which is how the catch-all section is told apart everywhere in this code.
RulesSection read_section(TextSource& s) {
  EnumRead e = begin_enum(s, kSectionForms);
  RulesSection out;
  if (e.variant == 0) {
    require_content(s, e, false);  // the bare string "category" names no category
    out.category = read_name(s, kCategories);
  } else if (!e.bare) {
    throw s.error_after_key("invalid type: map, expected the string \"catchall\"");
  }
  end_enum(s, e);
  return out;
}

SectionState read_section_state(TextSource& s) {
  static constexpr std::array<FieldSpec, 3> kFields{
      {{"group_id", true, false}, {"section", true, false}, {"expanded", true, false}}};
  SectionState out;
  read_object(s, "struct SectionState", kFields, [&](std::size_t i) {
    if (i == 0)
      out.group_id = read_u32(s);
    else if (i == 1)
      out.section = read_section(s);
    else
      out.expanded = read_bool(s);
  });
  return out;
}

FeedState read_feed_state(TextSource& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"group_id", true, false}, {"rule_id", true, false}}};
  FeedState out;
  read_object(s, "struct FeedState", kFields,
              [&](std::size_t i) { (i == 0 ? out.group_id : out.rule_id) = read_u32(s); });
  return out;
}

RulesViewState read_rules_view(TextSource& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"sections", false, true}, {"open_feeds", false, true}}};
  RulesViewState out;
  read_object(s, "struct RulesViewState", kFields, [&](std::size_t i) {
    if (i == 0)
      read_list(s, out.sections, read_section_state);
    else
      read_list(s, out.open_feeds, read_feed_state);
  });
  return out;
}

TunnelContention read_contention(TextSource& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"tunnels", true, false}, {"looping", true, false}}};
  TunnelContention out;
  read_object(s, "struct TunnelContention", kFields, [&](std::size_t i) {
    if (i == 0)
      read_list(s, out.tunnels, [](TextSource& t) { return read_text(t); });
    else
      out.looping = read_bool(s);
  });
  return out;
}

// A null first_shown leaves the field empty, matching what write_app_state puts there for a badge
// not yet shown.
BadgeState read_badge(TextSource& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"first_shown", false, true}, {"opened", false, true}}};
  BadgeState out;
  read_object(s, "struct BadgeState", kFields, [&](std::size_t i) {
    if (i == 1) {
      out.opened = read_bool(s);
    } else if (s.peek() == Kind::Null) {
      // The null changes nothing in the result but has to be consumed, or the reader would not
      // reach the next key.
      s.read_null();
    } else {
      out.first_shown = read_u64(s);
    }
  });
  return out;
}

// A fault in any field leaves the function as an exception, so no partly filled state is returned.
AppState read_app_state(TextSource& s) {
  static constexpr std::array<FieldSpec, 10> kFields{{
      {"window", false, true},
      {"onboarding_complete", false, true},
      {"welcome_seen", false, true},
      {"accepted_terms_version", false, true},
      {"start_with_windows_offered", false, true},
      {"selection", false, true},
      {"dismissed_tunnel_contention", false, true},
      {"rules_view", false, true},
      {"activity_columns", false, true},
      {"feedback_badge", false, true},
  }};
  AppState out;
  read_object(s, "struct AppState", kFields, [&](std::size_t i) {
    // The case numbers are positions in kFields. A field put in the middle shifts those after it,
    // and one added at the end needs its own case, since default now stands for index 9, the
    // badge.
    switch (i) {
      case 0:
        out.window = read_nullable(s, read_window);
        break;
      case 1:
        out.onboarding_complete = read_bool(s);
        break;
      case 2:
        out.welcome_seen = read_bool(s);
        break;
      case 3:
        out.accepted_terms_version = read_u32(s);
        break;
      case 4:
        out.start_with_windows_offered = read_bool(s);
        break;
      case 5:
        out.selection = read_selection(s);
        break;
      case 6:
        out.dismissed_tunnel_contention = read_nullable(s, read_contention);
        break;
      case 7:
        out.rules_view = read_rules_view(s);
        break;
      case 8:
        read_map(s, out.activity_columns, [](TextSource& t) { return read_bool(t); });
        break;
      default:
        out.feedback_badge = read_badge(s);
        break;
    }
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Writing: the file's pretty layout, or the compact form of the pushes.

class Writer {
 public:
  // Appends to the caller's string and keeps a reference to it, so the string must outlive the
  // writer and text already in it stays.
  explicit Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // Writes only the bracket. The comma and the line break in front of a nested container come from
  // the key() or element() call that must precede it.
  void open(char bracket) {
    out_ += bracket;
    empty_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = empty_.back();
    // Popped before the line break, so the closing bracket is indented like the line that opened
    // the container. An empty container gets no break and stays as [] or {}.
    empty_.pop_back();
    if (!empty) newline();
    out_ += bracket;
  }
  // Starts an element of the open array.
  void element() {
    // Needs an open container, as back() on an empty vector is undefined. The first element gets
    // no comma, the later ones do.
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    newline();
  }
  // For the plain values of an array, written right after element().
  std::string& raw() { return out_; }
  // Starts a member of the open object; its value follows.
  std::string& key(std::string_view name) {
    // A member is separated like an array element. The pretty form then gives "looping": true and
    // the compact one "looping":true.
    element();
    json::append_quoted(out_, name);
    out_ += pretty_ ? ": " : ":";
    return out_;
  }

 private:
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    // Two spaces for each open container, so a member of an object inside the outermost one is
    // indented by four.
    out_.append(2 * empty_.size(), ' ');
  }

  std::string& out_;
  const bool pretty_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

// Serves both the file and the compact push. In the latter an app with id 7 becomes
// {"kind":"app","id":7}.
void write_selection(Writer& w, const ShellSelection& selection) {
  w.open('{');
  if (const auto* view = std::get_if<ViewSelection>(&selection)) {
    json::write::text(w.key("kind"), "view");
    json::write::text(w.key("view"), shell_view_name(view->view));
  } else {
    json::write::text(w.key("kind"), "app");
    json::write::number(w.key("id"), std::get<AppSelection>(selection).id);
  }
  w.close('}');
}

void write_window(Writer& w, const std::optional<WindowState>& window) {
  // All four numbers are formatted before anything is written, because the writer cannot take back
  // an opened object.
  std::optional<std::string> values[4];
  if (window) {
    const float fields[] = {window->x, window->y, window->width, window->height};
    for (int i = 0; i < 4; ++i) values[i] = json::write::plain_decimal(fields[i]);
  }
  // Covers two cases: without a window all four are empty, and with one a single number that has
  // no decimal text is enough. Either way the file gets null and not a window lacking a field.
  if (!std::all_of(std::begin(values), std::end(values),
                   [](const auto& v) { return v.has_value(); })) {
    w.key("window") += "null";
    return;
  }
  w.key("window");
  w.open('{');
  static constexpr std::string_view kNames[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) w.key(kNames[i]) += *values[i];
  w.close('}');
}

void write_section(Writer& w, const SectionState& s) {
  w.open('{');
  json::write::number(w.key("group_id"), s.group_id);
  // Mirrors read_section: a category is wrapped in an object, the catch-all is a bare string.
  if (s.section.category) {
    w.key("section");
    w.open('{');
    json::write::text(w.key("category"), json::name_of(kCategories, *s.section.category));
    w.close('}');
  } else {
    json::write::text(w.key("section"), "catchall");
  }
  json::write::boolean(w.key("expanded"), s.expanded);
  w.close('}');
}

void write_feed(Writer& w, const FeedState& f) {
  w.open('{');
  json::write::number(w.key("group_id"), f.group_id);
  json::write::number(w.key("rule_id"), f.rule_id);
  w.close('}');
}

// The separator is written here, so write_one has to write exactly one value and no comma.
template <class T, class F>
void write_list(Writer& w, const std::vector<T>& items, F write_one) {
  w.open('[');
  for (const T& item : items) {
    w.element();
    write_one(w, item);
  }
  w.close(']');
}

// Writes every field each time, with null for an absent optional. key() on its own line leaves the
// value to the call after it, so nothing may be written between the two.
void write_app_state(Writer& w, const AppState& s) {
  using namespace json::write;
  w.open('{');
  write_window(w, s.window);
  boolean(w.key("onboarding_complete"), s.onboarding_complete);
  boolean(w.key("welcome_seen"), s.welcome_seen);
  number(w.key("accepted_terms_version"), s.accepted_terms_version);
  boolean(w.key("start_with_windows_offered"), s.start_with_windows_offered);
  w.key("selection");
  write_selection(w, s.selection);
  if (const auto& c = s.dismissed_tunnel_contention) {
    w.key("dismissed_tunnel_contention");
    w.open('{');
    w.key("tunnels");
    write_list(w, c->tunnels,
               [](Writer& lw, const std::string& t) { json::write::text(lw.raw(), t); });
    boolean(w.key("looping"), c->looping);
    w.close('}');
  } else {
    w.key("dismissed_tunnel_contention") += "null";
  }
  w.key("rules_view");
  w.open('{');
  w.key("sections");
  write_list(w, s.rules_view.sections, write_section);
  w.key("open_feeds");
  write_list(w, s.rules_view.open_feeds, write_feed);
  w.close('}');
  w.key("activity_columns");
  w.open('{');
  for (const auto& [column, visible] : s.activity_columns) boolean(w.key(column), visible);
  w.close('}');
  w.key("feedback_badge");
  w.open('{');
  if (s.feedback_badge.first_shown)
    number(w.key("first_shown"), *s.feedback_badge.first_shown);
  else
    w.key("first_shown") += "null";
  boolean(w.key("opened"), s.feedback_badge.opened);
  w.close('}');
  w.close('}');
}

// Handed to keep_unreadable by save_app_state, so a file counts as readable there by the same
// parser that loads it.
bool reads_as_app_state(std::string_view text) { return parse_app_state(text).has_value(); }

// Every load-change-save of the file in this process, so that two writers (the page's
// handlers, the window, a worker) never save over each other's change.
std::mutex& update_mutex() {
  // A function-local static is made on first use, and C++ makes that safe when several threads
  // arrive at once.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// `change` runs with the mutex held, so it must not call this function or a persist function; the
// mutex is not recursive. Returning false skips the save and still counts as success. A file that
// does not load hands the defaults to `change`.
Result<> update_app_state(const StateFiles& where, const std::function<bool(AppState&)>& change) {
  std::lock_guard lock(update_mutex());
  AppState state = load_app_state(where);
  if (!change(state)) return {};
  return save_app_state(where, state);
}

std::string_view shell_view_name(ShellView view) { return json::name_of(kViews, view); }

// An empty category differs from System, so the catch-all is open by default like the others; only
// System starts closed.
bool section_expanded_by_default(const RulesSection& section) {
  return section.category != DestinationCategory::System;
}

// UTF-8 is checked for the whole text before any record is read.
Result<AppState> parse_app_state(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  return read_document<AppState>(text, read_app_state);
}

std::string app_state_text(const AppState& state) {
  std::string out;
  Writer w(out, true);
  write_app_state(w, state);
  return out;
}

Result<ShellSelection> parse_shell_selection(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  return read_document<ShellSelection>(text, [](TextSource& s) { return read_selection(s); });
}

// Appends the compact form behind whatever `out` already holds, so it can be used while building a
// larger message.
void append_shell_selection(std::string& out, const ShellSelection& selection) {
  Writer w(out, false);
  write_selection(w, selection);
}

// Never fails: a missing, oversized or malformed file gives the defaults. It takes no lock, so a
// load meant to be changed and saved belongs in update_app_state.
AppState load_app_state(const StateFiles& where) {
  auto text = where.files.read(app_state_path(where.environment), kMaxAppStateFileBytes);
  if (!text) return AppState{};
  auto state = parse_app_state(*text);
  return state ? std::move(*state) : AppState{};
}

// Takes no lock itself. Every check comes before the write, so a refused state leaves the existing
// file as it was.
Result<> save_app_state(const StateFiles& where, const AppState& state) {
  (void)ensure_data_dir(where.environment, where.files);  // a failure shows in the write below
  const std::string path = app_state_path(where.environment);
  const std::string text = app_state_text(state);
  // parse_app_state refuses such text, so writing it would cost the user the whole state at the
  // next load.
  if (!text::is_valid_utf8(text))
    return fail(fmt::format("saving {}: the state holds text that is not valid UTF-8", path));
  // The reader refuses a larger file and would start from the defaults.
  if (text.size() > kMaxAppStateFileBytes)
    return fail(fmt::format("saving {}: the state would take {} bytes, more than the {} it may",
                            path, text.size(), kMaxAppStateFileBytes));
  // Looks at the file on disk, not at the new text. If it cannot be dealt with, the save stops
  // here and does not write over it.
  auto kept =
      keep_unreadable(where.files, where.clock, path, kMaxAppStateFileBytes, reads_as_app_state);
  if (!kept) return fail(std::move(kept.error()));
  if (*kept)
    log::warn(kAppStateTarget,
              "{} did not read as the app state; kept it as {} before writing it anew", path,
              **kept);
  return json::save_text_file(where.files, path, text);
}

ShellSelection load_saved_selection(const StateFiles& where) {
  return load_app_state(where).selection;
}

ActivityColumns load_activity_columns(const StateFiles& where) {
  return load_app_state(where).activity_columns;
}

// The first matching entry decides; without one the default of the section applies, so the list
// need not name each section.
bool section_expanded(std::span<const SectionState> sections, std::uint32_t group_id,
                      const RulesSection& section) {
  for (const SectionState& s : sections)
    if (s.group_id == group_id && s.section == section) return s.expanded;
  return section_expanded_by_default(section);
}

// Stores only what differs from the default. System starts closed: the first toggle adds an entry
// with expanded true, the second gets back to the default and leaves none.
void toggle_section_state(std::vector<SectionState>& sections, std::uint32_t group_id,
                          const RulesSection& section) {
  const auto matches = [&](const SectionState& s) {
    return s.group_id == group_id && s.section == section;
  };
  const bool by_default = section_expanded_by_default(section);
  // Worked out before the erase, which removes the entry this answer comes from.
  const bool expanded = !section_expanded(sections, group_id, section);
  std::erase_if(sections, matches);
  if (expanded != by_default) sections.push_back({group_id, section, expanded});
}

// Drops the entries of groups that are no longer listed, so an empty list of ids clears both
// vectors.
void prune_rules_view(RulesViewState& view, std::span<const std::uint32_t> group_ids) {
  const auto gone = [&](std::uint32_t id) {
    return std::find(group_ids.begin(), group_ids.end(), id) == group_ids.end();
  };
  std::erase_if(view.sections, [&](const SectionState& s) { return gone(s.group_id); });
  std::erase_if(view.open_feeds, [&](const FeedState& f) { return gone(f.group_id); });
}

Result<> persist_window_bounds(const StateFiles& where, const WindowState& window) {
  return update_app_state(where, [&](AppState& s) {
    s.window = window;
    return true;
  });
}

// The assignment's value is the lambda's result, so it is always true and the file is saved even
// if the flag was set already. persist_welcome_seen works the same way.
Result<> persist_onboarding_complete(const StateFiles& where) {
  return update_app_state(where, [](AppState& s) { return s.onboarding_complete = true; });
}

Result<> persist_welcome_seen(const StateFiles& where) {
  return update_app_state(where, [](AppState& s) { return s.welcome_seen = true; });
}

Result<> persist_terms_accepted(const StateFiles& where) {
  return update_app_state(where, [](AppState& s) {
    s.accepted_terms_version = kTermsVersion;
    return true;
  });
}

// exchange returns the earlier flag, so only the first answer is saved; later calls find it set,
// return false and leave the file alone.
Result<> persist_start_with_windows_answer(const StateFiles& where) {
  return update_app_state(
      where, [](AppState& s) { return !std::exchange(s.start_with_windows_offered, true); });
}

Result<> persist_selection(const StateFiles& where, const ShellSelection& selection) {
  return update_app_state(where, [&](AppState& s) {
    s.selection = selection;
    return true;
  });
}

// Takes the view by value, so pruning does not touch the caller's copy and is done before the
// mutex is taken.
Result<> persist_rules_view(const StateFiles& where, RulesViewState view,
                            std::span<const std::uint32_t> group_ids) {
  prune_rules_view(view, group_ids);
  return update_app_state(where, [&](AppState& s) {
    s.rules_view = std::move(view);
    return true;
  });
}

// Replaces the whole map: a column missing from `columns` is gone from the file afterwards, not
// left at its earlier value.
Result<> persist_activity_columns(const StateFiles& where, ActivityColumns columns) {
  return update_app_state(where, [&](AppState& s) {
    s.activity_columns = std::move(columns);
    return true;
  });
}

}  // namespace pivane::core
