#include "service/logging.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/data_paths.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "service/data_dir.hpp"
#include "service/service_config.hpp"

namespace pivane::service {
namespace {

constexpr std::size_t kRuleWidth = 78;
constexpr std::string_view kRule = "─";

struct TagRow {
  std::string_view module;
  std::string_view tag;
};
constexpr std::array<TagRow, 21> kTags{{
    {"wfp::rule_compiler", "rules"},
    {"rules_sync", "rules"},
    {"rules", "rules"},
    {"wfp::teardown", "tcp"},
    {"wfp::explicit_binds", "binds"},
    {"wfp", "wfp"},
    {"driver_lifecycle", "driver"},
    {"driver", "driver"},
    {"service_security", "svc"},
    {"service_config", "svc"},
    {"service", "svc"},
    {"data_dir", "svc"},
    {"logging", "svc"},
    {"config", "svc"},
    {"state", "svc"},
    // The watchers' module is "watchers": a row for the name as written, so its records
    // carry "watch" and not a cut-off name.
    {"watchers", "watch"},
    {"watcher", "watch"},
    {"network_state", "net"},
    {"network", "net"},
    {"activity", "actvty"},
    {"ipc", "ipc"},
}};

using text::scalar_count;

std::string first_scalars(std::string_view s, std::size_t count) {
  std::size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == count) break;
      ++n;
    }
  }
  return std::string(s.substr(0, i));
}

thread_local std::optional<std::uint32_t> t_current_block;
std::atomic<std::uint32_t> g_block_counter{1};

constexpr std::string_view kLoggingLog = "pivane_service::logging";
// Past this size the service's log starts afresh, the lines so far kept as the previous log.
constexpr std::uint64_t kLogRollOver = 16u << 20;
// A record's message past this many bytes is cut: one outside text cannot make a line of
// megabytes.
constexpr std::size_t kMessageBytes = 8192;

#ifdef NDEBUG
constexpr std::string_view kProfile = "release";
#else
constexpr std::string_view kProfile = "debug";
#endif

std::string banner_text(const CivilTime& now, std::string_view version, std::string_view after) {
  return pad_rule_line(fmt::format(
      "──── Pivane Service {} ({}) ─ {:04}-{:02}-{:02} "
      "{:02}:{:02}:{:02} {}",
      version, kProfile, now.year, now.month, now.day, now.hour, now.minute, now.second, after));
}

platform::EventType event_type_of(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return platform::EventType::Error;
    case log::Level::Warn:
      return platform::EventType::Warning;
    default:
      return platform::EventType::Information;
  }
}

// A fresh file at `path`. What is there is never opened or written through: a link or a
// second name would make the log overwrite another file, and a pipe would block the open.
// A file with one name is the last run's log, kept as `previous` when that is given, unless
// it is empty: an empty log never replaces a kept one. The create is exclusive, so a name
// planted after the removal makes it fail.
Result<std::unique_ptr<platform::OpenFile>> create_log_file(
    platform::Files& files, const std::string& path, const std::optional<std::string>& previous,
    std::vector<std::string>& notes) {
  auto there = files.entry(path);
  if (!there) return fail(std::move(there.error()));
  if (there->kind != platform::EntryKind::Missing) {
    bool kept = false;
    auto info = files.stat(path);
    const bool empty = info && info->size == 0;
    if (previous && there->kind == platform::EntryKind::File && there->names == 1 && !empty) {
      auto moved = files.replace(path, *previous);
      if (moved)
        kept = true;
      else
        notes.push_back(fmt::format("Could not keep the last run's log as {}: {}", *previous,
                                    moved.error().chain()));
    }
    if (!kept)
      if (auto removed = files.remove(path); !removed)
        return fail(std::move(removed.error()).context("could not remove what was in its place"));
  }
  return files.create_new(path);
}

// The state behind the one file lock. Until `open` it keeps the records it is given, so
// what is logged before the file exists (the data folder's warnings) still reaches it.
class ServiceLogSink final : public log::Sink {
 public:
  ServiceLogSink(bool echo, const platform::Clock& clock, platform::EventLog* events)
      : echo_(echo), clock_(clock), events_(events) {}

  void write(const log::Record& r) override {
    // The clock is read and the line formatted before the lock is taken.
    CivilTime now = clock_.to_local(clock_.now());
    std::string line = format_record_line(now, r.level, current_log_block(), r.target, r.message);
    std::lock_guard lock(mutex_);
    if (!opened_) {
      kept_.push_back(Kept{now, r.level, std::move(line), std::string(r.message)});
      return;
    }
    put_record(now, r.level, line, r.message);
  }

  // From here on the lines go to `file`, or to the event log when there is none: the mark
  // and the banner first, then the records kept until now. With `previous` the file starts
  // afresh past kLogRollOver, the lines so far kept there.
  void open(std::unique_ptr<platform::OpenFile> file, std::optional<std::string> path,
            std::optional<std::string> previous, platform::Files& files, std::string version) {
    CivilTime now = clock_.to_local(clock_.now());
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    path_ = std::move(path);
    previous_ = std::move(previous);
    files_ = &files;
    version_ = std::move(version);
    opened_ = true;
    write_mark();
    write_line(banner_text(now, version_, ""));
    last_date_ =
        std::array<int, 3>{now.year, static_cast<int>(now.month), static_cast<int>(now.day)};
    write_line("");
    for (const auto& k : kept_) put_record(k.time, k.level, k.line, k.message);
    kept_ = {};
  }
  void header(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!opened_) return;
    if (!last_line_blank_) write_line("");
    write_line(pad_rule_line(text));
  }
  void footer(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!opened_) return;
    write_line(pad_rule_line(text));
    write_line("");
  }
  const std::optional<std::string>& path() const { return path_; }

 private:
  struct Kept {
    CivilTime time;
    log::Level level;
    std::string line;
    std::string message;
  };

  // A record line with the date line before it when the date changed; the caller holds
  // the lock.
  void put_record(const CivilTime& time, log::Level level, std::string_view line,
                  std::string_view message) {
    const std::array<int, 3> date{time.year, static_cast<int>(time.month),
                                  static_cast<int>(time.day)};
    if (!last_date_ || *last_date_ != date) {
      last_date_ = date;
      write_line(
          pad_rule_line(fmt::format("──── {:04}-{:02}-{:02} ", time.year, time.month, time.day)));
    }
    write_line(line);
    if (!file_ && events_)
      (void)events_->report(kServiceName, event_type_of(level), text::escape_for_log(message));
  }

  void write_mark() {
    if (file_) write_to_file("\xEF\xBB\xBF");
  }
  // A failed write is told once through the event log, as the file cannot tell it.
  void write_to_file(std::string_view bytes) {
    if (auto written = file_->write(bytes); written) {
      written_ += bytes.size();
    } else if (!write_failed_) {
      write_failed_ = true;
      if (events_)
        (void)events_->report(
            kServiceName, platform::EventType::Error,
            text::escape_for_log(fmt::format("Could not write the service log {}: {}",
                                             path_.value_or(""), written.error().chain())));
    }
  }
  // The log starts afresh and what it held becomes the previous log; a file that cannot be
  // made leaves the lines to the event log.
  void roll_over() {
    file_.reset();
    std::vector<std::string> notes;
    auto created = create_log_file(*files_, *path_, previous_, notes);
    if (!created) {
      if (events_)
        (void)events_->report(
            kServiceName, platform::EventType::Error,
            text::escape_for_log(fmt::format("Could not start the service log {} afresh: {}",
                                             *path_, created.error().chain())));
      return;
    }
    file_ = std::move(*created);
    written_ = 0;
    write_failed_ = false;
    write_mark();
    const CivilTime now = clock_.to_local(clock_.now());
    const std::string banner =
        banner_text(now, version_, "─ the lines before are in the previous log ") + "\n\n";
    write_to_file(banner);
  }

  // The only writer of the file and of the echo; the caller holds the lock.
  void write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    if (file_ && previous_ && written_ + line.size() > kLogRollOver) roll_over();
    if (file_) write_to_file(line);
    if (echo_) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    last_line_blank_ = text.empty();
  }

  std::mutex mutex_;
  bool opened_ = false;
  std::vector<Kept> kept_;
  std::unique_ptr<platform::OpenFile> file_;
  std::optional<std::string> path_;
  std::optional<std::string> previous_;
  platform::Files* files_ = nullptr;
  std::string version_;
  std::uint64_t written_ = 0;
  bool write_failed_ = false;
  bool echo_;
  const platform::Clock& clock_;
  platform::EventLog* events_;
  std::optional<std::array<int, 3>> last_date_;
  bool last_line_blank_ = false;
};

struct LogFile {
  std::unique_ptr<platform::OpenFile> file;
  std::optional<std::string> path;
  std::optional<std::string> previous;
};

// The service's own log, or else the command log beside it; a command run has its own log
// only. Each failure is a warning on stderr and a note for the log.
LogFile open_log_file(platform::Files& files, const std::string& folder, bool command_run,
                      std::vector<std::string>& notes) {
  struct Place {
    std::string_view name;
    std::optional<std::string_view> previous;
  };
  const std::vector<Place> places =
      command_run ? std::vector<Place>{{kCommandLogName, std::nullopt}}
                  : std::vector<Place>{{kServiceLogName, kPreviousServiceLogName},
                                       {kCommandLogName, std::nullopt}};
  for (const auto& place : places) {
    const std::string path = winpath::join(folder, place.name);
    std::optional<std::string> previous;
    if (place.previous) previous = winpath::join(folder, *place.previous);
    auto created = create_log_file(files, path, previous, notes);
    if (created) return {std::move(*created), path, previous};
    std::fprintf(stderr, "Warning: could not create log file at %s: %s\n", path.c_str(),
                 created.error().root_cause().c_str());
    notes.push_back(
        fmt::format("Could not create the log file at {}: {}", path, created.error().chain()));
  }
  return {};
}

std::once_flag g_once;
std::shared_ptr<ServiceLogSink> g_sink;

}  // namespace

std::optional<std::uint32_t> current_log_block() { return t_current_block; }
void detail::set_current_block(std::optional<std::uint32_t> block) { t_current_block = block; }

std::string pad_rule_line(std::string_view text) {
  std::string out(text);
  for (std::size_t n = scalar_count(text); n < kRuleWidth; ++n) out += kRule;
  return out;
}

std::string log_tag_for_target(std::string_view target) {
  // T1: without the component name.
  if (auto sep = target.find("::"); sep != std::string_view::npos) target.remove_prefix(sep + 2);
  // T2
  for (const auto& row : kTags) {
    if (target == row.module ||
        (target.starts_with(row.module) && target.substr(row.module.size()).starts_with("::")))
      return std::string(row.tag);
  }
  // T3
  auto last = target.rfind("::");
  return first_scalars(last == std::string_view::npos ? target : target.substr(last + 2), 6);
}

std::string format_record_line(const CivilTime& t, log::Level level,
                               std::optional<std::uint32_t> block, std::string_view target,
                               std::string_view message) {
  std::string block_text = block ? fmt::format("#{}", *block) : std::string();
  std::string tag = log_tag_for_target(target);
  std::string out = fmt::format(" {:02}:{:02}:{:02}.{:03}  {:<5}  {:<4} ", t.hour, t.minute,
                                t.second, t.millisecond, log::level_name(level), block_text);
  out += tag;
  out.append(6 - std::min<std::size_t>(6, scalar_count(tag)), ' ');
  out += ' ';
  // A record is one line whatever its message holds; line breaks are the sink's alone.
  std::string escaped = text::escape_for_log(message);
  if (escaped.size() > kMessageBytes) {
    std::size_t cut = kMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t left = escaped.size() - cut;
    escaped.resize(cut);
    escaped += fmt::format(" ... ({} more bytes)", left);
  }
  out += escaped;
  return out;
}

std::string block_header_text(std::uint32_t block, std::string_view title, std::string_view step) {
  if (step.empty()) return fmt::format("──── #{} {} ", block, text::escape_for_log(title));
  return fmt::format("──── #{} {} ─ {} ", block, text::escape_for_log(title),
                     text::escape_for_log(step));
}

std::string block_footer_text(std::uint32_t block, std::string_view outcome,
                              std::uint64_t elapsed_ms) {
  return fmt::format("──── #{} done ─ {} in {} ms ", block, text::escape_for_log(outcome),
                     elapsed_ms);
}

std::uint32_t next_log_block() { return g_block_counter.fetch_add(1); }

void begin_log_block(std::uint32_t block, std::string_view title, std::string_view step) {
  if (g_sink) g_sink->header(block_header_text(block, title, step));
}

void end_log_block(std::uint32_t block, std::string_view outcome, std::uint64_t elapsed_ms) {
  if (g_sink) g_sink->footer(block_footer_text(block, outcome, elapsed_ms));
}

std::optional<std::string> service_log_path() {
  if (!g_sink) return std::nullopt;
  return g_sink->path();
}

void init_service_log(const ServiceLogPlaces& places, bool echo_to_stderr) {
  std::call_once(g_once, [&] {
    // 5 first: the sink keeps what the steps before the file log.
    g_sink = std::make_shared<ServiceLogSink>(echo_to_stderr, places.clock, places.event_log);
    log::install(g_sink, log::Filter(log::Level::Info));
    // 1. The data folder, made safe first; else the program's own folder. Never a folder
    //    chosen by whoever runs the program, such as the current one.
    std::optional<std::string> folder;
    if (auto provisioned = provision_data_dir(places.security, places.environment)) {
      folder = data_folder_path(places.environment);
    } else {
      std::fprintf(stderr, "Warning: could not provision data dir for logging: %s\n",
                   provisioned.error().chain().c_str());
      folder = places.program_folder;
    }
    // 2-4. Made afresh, never through what was planted there; then the byte-order mark.
    std::vector<std::string> notes;
    LogFile file;
    if (folder) file = open_log_file(places.files, *folder, echo_to_stderr, notes);
    if (!file.file && places.event_log)
      notes.push_back("No log file could be created; logging to the system event log");
    // 6.
    g_sink->open(std::move(file.file), file.path, file.previous, places.files, PIVANE_VERSION);
    for (const auto& note : notes) log::warn(kLoggingLog, "{}", note);
    // 7. Dropped: the log admits INFO and above only.
    log::debug(kLoggingLog, "Logging to {}", service_log_path().value_or("(nowhere)"));
  });
}

}  // namespace pivane::service
