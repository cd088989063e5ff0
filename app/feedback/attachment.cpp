/*
 * Gathers the diagnostics that go with a feedback message: rules, recent activity, state files and
 * log tails, each redacted and held to its own size limit. collect_feedback_attachment takes the
 * rules lock, reads the sources, names and clock, and hands them to build_feedback_attachment,
 * which does no reading of its own. Each source becomes a DiagnosticPart, and assemble turns that
 * into an entry and a matching preview part. Sizes are measured on the compact JSON after
 * redaction, through compact_json_length. Rules or a state file over the limit are replaced by a
 * marker, while activity and logs are shortened.
 */
#include "app/feedback/attachment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "app/core/app.hpp"
#include "common/data_paths.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::feedback {
namespace {

using json::Json;

// The length of a text written as a JSON string, quotes included; none when it is not valid
// UTF-8. Only the quotation mark, the backslash and the control characters are escaped.
std::optional<std::size_t> quoted_length(std::string_view s) {
  // nlohmann's dump throws by default on a string that is not valid UTF-8, so such a string has no
  // written length.
  if (!text::is_valid_utf8(s)) return std::nullopt;
  // The quotes and the raw bytes are counted first, and the loop adds only what escaping costs.
  // For a"b that is 2 + 3 + 1 = 6.
  std::size_t n = 2 + s.size();
  for (char c : s) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        n += 1;
        break;
      default:
        // The escape takes six bytes, one of which is already counted. The cast matters where char
        // is signed: bytes from 0x80 up would be negative there and be counted as control
        // characters.
        if (static_cast<unsigned char>(c) < 0x20) n += 5;  // \u00XX
    }
  }
  return n;
}

// A value without a length counts as not fitting, so invalid UTF-8 is handled like excess size.
bool fits(const Json& value, std::size_t limit) {
  const auto size = compact_json_length(value);
  return size && *size <= limit;
}

// An absent text is valid, since it is written as null.
bool valid_text(const std::optional<std::string>& s) { return !s || text::is_valid_utf8(*s); }

// Covers the strings that attachment_activity_row copies from the record. A string newly added to
// the row has to be checked here too, or the row could end up with no measurable length.
bool record_texts_valid(const records::ActivityRecord& r) {
  return text::is_valid_utf8(r.key.process) && valid_text(r.key.service) &&
         text::is_valid_utf8(r.key.protocol) && valid_text(r.key.remote_ip) &&
         valid_text(r.key.via) && valid_text(r.local_interface_guid);
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// FileTime counts 100 ns ticks, 10,000,000 to the second, and the division rounds down: 25,000,000
// ticks give 2. A time ahead of now gives 0 instead of wrapping round.
std::uint64_t seconds_ago(FileTime now, FileTime then) {
  return then > now ? 0 : (now - then) / 10'000'000;
}

// The same clamp in ticks, for the window test: a record stamped ahead of the clock counts as just
// seen and is kept.
FileTime since_last_seen(FileTime now, FileTime last_seen) {
  return last_seen > now ? 0 : now - last_seen;
}

// One collected part before assembly.
struct DiagnosticPart {
  PartKind kind;
  // The label and file are views, so their strings must outlive the part; the callers here pass
  // literals and named constants, and assemble makes its own copies.
  std::string_view label;
  std::optional<std::string_view> file;
  std::string detail;
  Json content;
};

DiagnosticPart rules_part(const rules::RulesConfig& config, const RedactionNames& names) {
  Json content = rules::rules_config_to_value(config);
  // Redaction comes before the size check because replacing names can change the length, and the
  // limit applies to the redacted form.
  redact_json_value(names, content);
  std::size_t count = 0;
  // Counted from the configuration, not from the JSON, so the number still holds when the content
  // is replaced below.
  for (const auto& group : config.rule_groups) count += group.rules.size();
  std::string detail = count == 0   ? std::string("No rules yet")
                       : count == 1 ? std::string("Your 1 rule")
                                    : fmt::format("Your {} rules", count);
  // All or nothing: a configuration over the limit is not cut down to some of its rules.
  if (!fits(content, kRulesLimit)) {
    detail += ", too many to send";
    content = Json(std::string(kLeftOut));
  }
  return {PartKind::Rules, "Rules", "rules.json", std::move(detail), std::move(content)};
}

DiagnosticPart activity_part(std::span<const records::ActivityRecord> records,
                             const RedactionNames& names, FileTime now) {
  // 1. Rows are built, redacted and measured in list order only until they no longer fit
  // together: the drop passes below depend only on how many of the leading rows fit, and
  // every row after the first that does not would be dropped anyway. So a large snapshot
  // costs a scan, not a row per record.
  std::vector<Json> rows;
  std::size_t total = 2;  // the brackets
  bool full = false;
  std::size_t qualifying = 0;
  for (const auto& record : records) {
    // A record exactly kActivityWindow old still qualifies. Records with invalid text are skipped
    // before they are counted, so they do not influence how many rows are dropped.
    if (since_last_seen(now, record.last_seen) > kActivityWindow || !record_texts_valid(record))
      continue;
    // Counting goes on after the rows are full, because the drop passes start from the number of
    // all qualifying records.
    ++qualifying;
    if (full) continue;
    auto row = attachment_activity_row(record, now);
    if (!row) {
      // A row that could not be built takes back its count, keeping qualifying in step with rows
      // until the limit is reached.
      --qualifying;
      continue;
    }
    redact_json_value(names, *row);
    const auto size = compact_json_length(*row);
    // Each row after the first also costs a comma. A row without a length is given a size beyond
    // the limit, so it ends the building just as an oversized one does.
    const std::size_t added = size ? *size + (rows.empty() ? 0 : 1) : kActivityLimit + 1;
    if (total + added > kActivityLimit) {
      full = true;
      continue;
    }
    total += added;
    rows.push_back(std::move(*row));
  }
  // 2. Drop a quarter of the rows from the end (at least one) until they fit.
  std::size_t n = qualifying;
  bool dropped = false;
  // With 100 qualifying records of which 60 fit, n goes 100, 75, 57, and 57 rows are kept. For n
  // below 4 the quarter is 0, so the minimum of one keeps the loop moving; n cannot pass below
  // zero because the loop stops at rows.size().
  while (n > rows.size()) {
    n -= std::max<std::size_t>(1, n / 4);
    dropped = true;
  }
  // Here n is at most rows.size(), so this only shrinks the list and never adds null rows.
  rows.resize(n);

  std::string detail =
      n == 0   ? fmt::format("No connections in the last {} minutes", kActivityMinutes)
      : n == 1 ? fmt::format("1 connection from the last {} minutes", kActivityMinutes)
               : fmt::format("{} connections from the last {} minutes", n, kActivityMinutes);
  // Rows are dropped from the end, so this wording relies on the records being ordered newest
  // first.
  if (dropped) detail += ", the oldest left out to keep it small";
  Json content = Json::array();
  for (auto& row : rows) content.push_back(std::move(row));
  return {PartKind::Activity, "Recent activity", std::nullopt, std::move(detail),
          std::move(content)};
}

std::optional<DiagnosticPart> file_part(PartKind kind, std::string_view label,
                                        std::string_view file,
                                        const std::optional<std::string>& source,
                                        const RedactionNames& names) {
  // No source means no part at all, whereas an oversized file still gets a part that says so.
  if (!source) return std::nullopt;
  auto parsed = json::parse(*source);
  // Text that does not parse as JSON is kept as one string, so a damaged file can still be looked
  // at.
  Json content = parsed ? std::move(*parsed) : Json(*source);
  redact_json_value(names, content);
  std::string detail = fmt::format("{}, as it is on this PC", file);
  // For a parsed file the limit applies to the compact form, so the file's own indentation and
  // line breaks do not count.
  if (!fits(content, kStateFileLimit)) {
    detail = fmt::format("{}, too large to send", file);
    content = Json(std::string(kLeftOut));
  }
  return DiagnosticPart{kind, label, file, std::move(detail), std::move(content)};
}

std::optional<DiagnosticPart> log_part(PartKind kind, std::string_view label, std::string_view file,
                                       const std::optional<std::string>& source, std::size_t limit,
                                       const RedactionNames& names) {
  if (!source) return std::nullopt;
  // The whole text is redacted before the cuts, so the limit is tested on the text in its final
  // wording.
  std::string text = redact_text(names, *source);
  // Each pass cuts at least the first quarter, and the rest of the line it lands in.
  for (;;) {
    // Measured as a JSON string, so escapes count: a log with many backslashes or line breaks
    // takes more room than its byte count suggests. A text without a length keeps being cut.
    const auto size = quoted_length(text);
    if (size && *size <= limit) break;
    // A text of 1000 bytes is searched from position 250; a line break found at 280 removes 281
    // bytes, so what remains starts on a whole line. Every pass removes at least one byte, so the
    // loop ends.
    const std::size_t lf = text.find('\n', text.size() / 4);
    // With no line break in the last three quarters there is no whole line to start from, so the
    // text is emptied rather than cut inside a line.
    if (lf == std::string::npos) {
      text.clear();
      break;
    }
    text.erase(0, lf + 1);
  }
  // Rounds up: 1 to 1024 bytes give 1 KB and 1025 give 2. It has to be built before the text is
  // moved away on the next line.
  std::string detail = fmt::format("The last {} KB of {}", (text.size() + 1023) / 1024, file);
  return DiagnosticPart{kind, label, file, std::move(detail), Json(std::move(text))};
}

std::string preview_text(const Json& content) {
  // A string is shown as its plain text, without quotes or escapes, so logs and the left-out
  // marker stay readable; other content is indented by two spaces.
  if (content.is_string()) return content.get<std::string>();
  try {
    return content.dump(2);
  } catch (const Json::exception&) {
    return {};
  }
}

void assemble(FeedbackAttachment& out, DiagnosticPart part) {
  std::string name =
      part.file ? fmt::format("{} ({})", part.label, *part.file) : std::string(part.label);
  // The preview has to be made before the content is moved into the entry.
  std::string text = preview_text(part.content);
  Json entry = Json::object();
  entry["content"] = std::move(part.content);
  entry["name"] = std::move(name);
  // Measures the whole entry, with its name and braces, so the figure can be a little above the
  // size of the content. An entry without a length counts as 0.
  const std::uint64_t size = compact_json_length(entry).value_or(0);
  const std::uint64_t kilobytes = (size + 1023) / 1024;
  // One part and one entry are pushed per call, so the same index in both lists means the same
  // item. A size beyond 32 bits is capped instead of wrapping.
  out.parts.push_back(AttachmentPart{
      .kind = part.kind,
      .label = std::string(part.label),
      .detail = std::move(part.detail),
      .kilobytes = kilobytes > std::numeric_limits<std::uint32_t>::max()
                       ? std::numeric_limits<std::uint32_t>::max()
                       : static_cast<std::uint32_t>(kilobytes),
      .text = std::move(text),
  });
  out.entries.push_back(AttachmentEntry{part.kind, std::move(entry)});
}

// A file that cannot be read and one that is not valid UTF-8 give the same result, none, and so no
// part.
std::optional<std::string> read_state_file(platform::Files& files, const std::string& path,
                                           std::uint64_t max_bytes) {
  auto text = read_data_file(files, path, max_bytes);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Finds the length the compact text would have without building that text, calling itself for
// nested values. One string without a length anywhere inside leaves the whole value without one.
std::optional<std::size_t> compact_json_length(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
      return fmt::formatted_size("{}", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::formatted_size("{}", value.get<std::uint64_t>());
    case Json::value_t::string:
      return quoted_length(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Two brackets and a comma between neighbours, so three items start at 4. The test for empty
      // keeps size() - 1 from wrapping to a huge number.
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& item : value) {
        const auto size = compact_json_length(item);
        if (!size) return std::nullopt;
        n += *size;
      }
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        const auto key_size = quoted_length(key);
        const auto size = compact_json_length(item);
        if (!key_size || !size) return std::nullopt;
        // The 1 is the colon. For {"a":1} the sum is 2 + 3 + 1 + 1 = 7.
        n += *key_size + 1 + *size;
      }
      return n;
    }
    default:
      // Floating-point numbers (in nlohmann's own shortest form) and the rest: as written.
      try {
        return value.dump().size();
      } catch (const Json::exception&) {
        return std::nullopt;
      }
  }
}

Result<Json> attachment_activity_row(const records::ActivityRecord& record, FileTime now) {
  // Checked here as well as in activity_part, since this function can also be called on its own.
  if (!record_texts_valid(record)) return fail("the record holds a text that is not valid UTF-8");
  const auto& key = record.key;
  Json row = Json::object();
  row["ruleId"] = key.rule_id;
  row["process"] = key.process;
  row["service"] = optional_text(key.service);
  row["protocol"] = key.protocol;
  row["remoteAddress"] = optional_text(key.remote_ip);
  row["remotePort"] = key.remote_port;
  row["decision"] = std::string(records::decision_name(key.decision));
  row["wentOutBy"] = optional_text(key.via);
  row["interface"] = optional_text(record.local_interface_guid);
  if (record.warning) {
    Json warning = Json::object();
    warning["kind"] = std::string(records::warning_kind_name(record.warning->kind));
    warning["status"] = record.warning->status;
    row["warning"] = std::move(warning);
  } else {
    // The key is written even without a warning, so the rows share one set of keys.
    row["warning"] = nullptr;
  }
  row["count"] = record.count;
  // Ages relative to now are given instead of clock times, and both are measured from the same
  // now.
  row["firstSeenSecondsAgo"] = seconds_ago(now, record.first_seen);
  row["lastSeenSecondsAgo"] = seconds_ago(now, record.last_seen);
  return row;
}

std::optional<std::string> read_file_tail(platform::Files& files, std::string_view path,
                                          std::uint64_t limit) {
  auto file = files.open_shared_read(path);
  if (!file) return std::nullopt;
  const auto length = (*file)->length();
  if (!length) return std::nullopt;
  // With a length of 100 and a limit of 30 the read starts at 70, and the cap below is 30 + 30 =
  // 60 bytes. A file within the limit is read from its start.
  const bool inside = *length > limit;
  const std::uint64_t start = inside ? *length - limit : 0;
  if (!(*file)->seek(start)) return std::nullopt;
  // To the end, which may lie further on when the writer went on meanwhile; at most `limit`
  // bytes beyond the length measured, so a writer that never stops cannot hold the read.
  const std::uint64_t cap = (*length - start) + limit;
  std::string bytes;
  std::array<char, 16384> buffer;
  while (bytes.size() < cap) {
    // The last request shrinks to what is left under the cap, so bytes never grows past it.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - bytes.size()));
    auto n = (*file)->read(std::span<char>(buffer.data(), want));
    // A failed read discards the bytes already collected, so the caller gets either a tail read
    // without error or none.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  // Starting inside the file can split a multi-byte character. The lossy conversion replaces such
  // bytes, so the log is still usable.
  std::string text =
      text::is_valid_utf8(bytes) ? std::move(bytes) : text::from_utf16_lossy(text::to_utf16(bytes));
  // A start inside the file may fall in the middle of a line, so everything through the first line
  // break is dropped. If there is none, the fragment is kept.
  if (inside) {
    const std::size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

// The sources are read independently, so one that fails only leaves its own member empty. State
// files are read whole up to their maximum, logs only from the end.
AttachmentSources read_attachment_sources(platform::Files& files,
                                          const platform::Environment& env) {
  const std::string folder = data_folder_path(env);
  AttachmentSources sources;
  sources.settings = read_state_file(files, settings_path(env), kMaxSettingsFileBytes);
  sources.app_state = read_state_file(files, app_state_path(env), kMaxAppStateFileBytes);
  sources.interfaces = read_state_file(files, interfaces_path(env), kMaxInterfacesFileBytes);
  sources.service_log =
      read_file_tail(files, winpath::join(folder, kServiceLogName), kServiceLogLimit);
  sources.crash_log = read_file_tail(files, winpath::join(folder, kCrashLogName), kCrashLogLimit);
  return sources;
}

FeedbackAttachment build_feedback_attachment(const rules::RulesConfig& rules,
                                             std::span<const records::ActivityRecord> records,
                                             const AttachmentSources& sources,
                                             const RedactionNames& names, FileTime now) {
  // A clock before 1970 counts as 1970.
  now = std::max(now, kUnixEpochAs100ns);
  FeedbackAttachment out;
  // Rules and activity get a part even when empty; the others need a source. The order of these
  // calls is the order of the parts and entries.
  assemble(out, rules_part(rules, names));
  assemble(out, activity_part(records, names, now));
  const auto add = [&](std::optional<DiagnosticPart> part) {
    if (part) assemble(out, std::move(*part));
  };
  add(file_part(PartKind::Settings, "Settings", "settings.json", sources.settings, names));
  add(file_part(PartKind::AppState, "Window and view state", "app-state.json", sources.app_state,
                names));
  add(file_part(PartKind::Interfaces, "Network adapters", "interfaces.json", sources.interfaces,
                names));
  add(log_part(PartKind::ServiceLog, "Service log", kServiceLogName, sources.service_log,
               kServiceLogLimit, names));
  add(log_part(PartKind::CrashLog, "Crash log", kCrashLogName, sources.crash_log, kCrashLogLimit,
               names));
  return out;
}

// Writes only the preview parts; the page gets the kind as its wire name and the size in whole
// kilobytes.
void append_attachment_preview(std::string& out, const AttachmentPreview& preview) {
  namespace w = json::write;
  out += '{';
  w::key(out, "parts", true);
  w::list(out, preview.parts, [](std::string& o, const AttachmentPart& part) {
    o += '{';
    w::key(o, "kind", true);
    w::text(o, core::wire_name(part.kind));
    w::key(o, "label");
    w::text(o, part.label);
    w::key(o, "detail");
    w::text(o, part.detail);
    w::key(o, "kilobytes");
    w::number(o, part.kilobytes);
    w::key(o, "text");
    w::text(o, part.text);
    o += '}';
  });
  out += '}';
}

FeedbackAttachment collect_feedback_attachment(core::AppController& app) {
  // The snapshot the views show; the shared pointer keeps it alive through the build.
  const core::SharedActivity activity =
      app.activity_feed ? app.activity_feed->in_view() : core::SharedActivity{};
  // Without a feed or a snapshot the span is empty, and the activity part then reports no
  // connections.
  const std::span<const records::ActivityRecord> records =
      activity ? std::span<const records::ActivityRecord>(activity->records)
               : std::span<const records::ActivityRecord>{};
  // The rules cannot change from before the files are read until the build ends.
  std::lock_guard lock(app.rules_config->mutex);
  // The files are read with the rules lock held, so anything else that needs that mutex waits
  // until the build is done.
  const AttachmentSources sources = read_attachment_sources(app.ports.files, app.ports.environment);
  const RedactionNames names = load_redaction_names(app.ports.environment);
  // Read after the snapshot was taken, and used for both the activity window and the ages in the
  // rows.
  const FileTime now = app.ports.clock.now();
  return build_feedback_attachment(app.rules_config->config, records, sources, names, now);
}

}  // namespace pivane::feedback
