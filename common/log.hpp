// The logging facade: five levels, each record tagged with its writer's module path.
// Sinks (the app's stderr, the service's block-structured file) are installed by each
// program's main; until then records go nowhere.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);                 // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" is none

struct Record {
  Level level;
  std::string_view target;  // e.g. "pivane_service::ipc::server"
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// A filter in the form "info" or "warn,pivane::core=debug,pivane_service::wfp=off": a
// default level and levels for module-path prefixes; the longest matching prefix wins.
class Filter {
 public:
  static Filter parse(std::string_view spec);  // unreadable directives are skipped
  explicit Filter(std::optional<Level> default_level = Level::Info) : default_(default_level) {}
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string prefix;
    std::optional<Level> level;  // none: off
  };
  std::optional<Level> default_;
  std::vector<Directive> directives_;
};

// Installs the process's sink and filter; replaces any earlier one.
void install(std::shared_ptr<Sink> sink, Filter filter);
void uninstall();
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);
void flush();

// A coloured (or plain) stderr sink: "2026-12-15T19:14:08.123Z INFO  target: message".
enum class Colour { Auto, Always, Never };
Colour parse_colour(std::optional<std::string_view> text);  // "always", "never", else auto
std::shared_ptr<Sink> make_stderr_sink(Colour colour);

// The app's logger: filter from PIVANE_LOG (default "info"), colour from PIVANE_LOG_STYLE.
inline constexpr std::string_view kFilterVariable = "PIVANE_LOG";
inline constexpr std::string_view kColourVariable = "PIVANE_LOG_STYLE";
void install_stderr_logger(std::optional<std::string_view> filter_spec,
                           std::optional<std::string_view> colour);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace pivane::log
