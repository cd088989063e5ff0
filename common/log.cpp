/*
 * Holds one process-wide sink and filter and takes a log line from the level check to the sink.
 * Callers ask enabled(), which reads an atomic level first and locks only if that lets the line
 * through; emit() then passes the message on without filtering again. install() replaces sink,
 * filter and atomic level under the exclusive lock, while checks and writes share it. The stderr
 * sink escapes the message and leaves layout and colour to spdlog.
 */
#include "common/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "common/text.hpp"

namespace pivane::log {
namespace {

struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter{std::nullopt};
};

// Guards g_installed. emit() holds it shared, so several threads can be inside one sink's write()
// at once, and a sink must do its own locking.
std::shared_mutex g_mutex;
Installed g_installed;
// Cheap pre-check so a disabled level costs one load, not a lock.
std::atomic<int> g_max_level{0};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A target matches a prefix at a module boundary: "pivane::core" covers
// "pivane::core::command" but not "pivane::corel".
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    default:
      return Level::Error;
  }
}

// "%*": our level names, upper case and padded to five.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
    for (auto i = name.size(); i < 5; ++i) dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

class SpdlogStderrSink final : public Sink {
 public:
  explicit SpdlogStderrSink(spdlog::color_mode mode)
      : sink_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode)) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be added before set_pattern, which compiles the pattern and looks up %* at
    // that point. The UTC formatter is what makes the literal Z true; %^ and %$ bound the coloured
    // part, here the level alone.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v");
    sink_->set_formatter(std::move(formatter));
  }
  void write(const Record& record) override {
    // A record is one line whatever its message holds.
    const std::string message = text::escape_for_log(record.message);
    // log_msg only views the target and the escaped text, so both must outlive the log() call. It
    // also stamps the time, which is thus the time of writing.
    spdlog::details::log_msg msg(spdlog::string_view_t(record.target.data(), record.target.size()),
                                 to_spdlog(record.level),
                                 spdlog::string_view_t(message.data(), message.size()));
    sink_->log(msg);
  }
  void flush() override { sink_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (iequals(text, level_name(l))) return l;
  }
  return std::nullopt;
}

// Parts apply from left to right, so a later default replaces an earlier one.
// "warn,pivane::core=debug" gives the default Warn and one directive; "pivane::core" alone gives a
// Trace directive and no default, which silences the other modules.
Filter Filter::parse(std::string_view spec) {
  Filter filter(std::nullopt);
  // Set by "off" too, so that an explicit off is told apart from a missing default and is not
  // turned into Info at the end.
  bool any_default = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view name = trim(part.substr(0, eq));
    if (eq == std::string_view::npos) {
      // A bare word is a level, or else a module shown at every level.
      if (iequals(name, "off")) {
        filter.default_ = std::nullopt;
        any_default = true;
      } else if (auto level = parse_level(name)) {
        filter.default_ = level;
        any_default = true;
      } else {
        filter.directives_.push_back({std::string(name), Level::Trace});
      }
      continue;
    }
    std::string_view value = trim(part.substr(eq + 1));
    if (iequals(value, "off")) {
      filter.directives_.push_back({std::string(name), std::nullopt});
    } else if (auto level = parse_level(value)) {
      filter.directives_.push_back({std::string(name), level});
    }
  }
  // Module directives alone name the only modules that log; an empty filter means "info".
  if (!any_default && filter.directives_.empty()) filter.default_ = Level::Info;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // With >=, the later of two directives for the same prefix wins.
    if (covers(d.prefix, target) && (!best || d.prefix.size() >= best->prefix.size())) best = &d;
  }
  // A matching directive decides alone: under "warn,pivane::core=off" even an error from
  // pivane::core is dropped, with no fallback to Warn.
  std::optional<Level> limit = best ? best->level : default_;
  return limit && level <= *limit;
}

// An upper bound over all targets, for the cheap check: "warn,pivane::core=debug" gives Debug.
// None when the default and the directives are all off.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> max = default_;
  for (const auto& d : directives_) {
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  return max;
}

void install(std::shared_ptr<Sink> sink, Filter filter) {
  std::unique_lock lock(g_mutex);
  auto max = filter.max_level();
  g_installed = Installed{std::move(sink), std::move(filter)};
  // Level values start at 1, so storing 0 makes enabled() refuse them all without locking.
  g_max_level.store(max && g_installed.sink ? static_cast<int>(*max) : 0);
}

void uninstall() { install(nullptr, Filter(std::nullopt)); }

bool enabled(Level level, std::string_view target) {
  // Relaxed order is enough because this only screens; sink and filter are read under the lock. A
  // call racing with install() may still be judged by the previous level.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g_mutex);
  return g_installed.sink && g_installed.filter.enabled(level, target);
}

// Does not filter: callers ask enabled() first, as write() in log.hpp does. The sink can change
// between the two calls, so it is tested again here. The shared lock is held through the write, so
// a sink must not call install() from its write(), which would deadlock.
void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_lock lock(g_mutex);
  if (g_installed.sink) g_installed.sink->write(Record{level, target, message});
}

void flush() {
  std::shared_lock lock(g_mutex);
  if (g_installed.sink) g_installed.sink->flush();
}

Colour parse_colour(std::optional<std::string_view> text) {
  if (text && iequals(*text, "always")) return Colour::Always;
  if (text && iequals(*text, "never")) return Colour::Never;
  return Colour::Auto;
}

std::shared_ptr<Sink> make_stderr_sink(Colour colour) {
  auto mode = colour == Colour::Always  ? spdlog::color_mode::always
              : colour == Colour::Never ? spdlog::color_mode::never
                                        : spdlog::color_mode::automatic;
  return std::make_shared<SpdlogStderrSink>(mode);
}

// A missing filter reads as "info", and a missing colour leaves the choice to spdlog's automatic
// mode.
void install_stderr_logger(std::optional<std::string_view> filter_spec,
                           std::optional<std::string_view> colour) {
  install(make_stderr_sink(parse_colour(colour)), Filter::parse(filter_spec.value_or("info")));
}

}  // namespace pivane::log
