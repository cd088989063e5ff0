#include "service/logging.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "common/text.hpp"
#include "common/winpath.hpp"
#include "service/data_dir.hpp"
#include "common/data_paths.hpp"

namespace pivane::service {
namespace {

constexpr std::size_t kRuleWidth = 78;
constexpr std::string_view kRule = "─";

struct TagRow {
  std::string_view module;
  std::string_view tag;
};
constexpr std::array<TagRow, 21> kTags{{
    {"wfp::rule_compiler", "rules"}, {"rules_sync", "rules"},   {"rules", "rules"},
    {"wfp::teardown", "tcp"},        {"wfp::explicit_binds", "binds"}, {"wfp", "wfp"},
    {"driver_lifecycle", "driver"},  {"driver", "driver"},      {"service_security", "svc"},
    {"service_config", "svc"},       {"service", "svc"},        {"data_dir", "svc"},
    {"logging", "svc"},              {"config", "svc"},         {"state", "svc"},
    // The watchers' module is "watchers": a row for the name as written, so its records
    // carry "watch" and not a cut-off name.
    {"watchers", "watch"},           {"watcher", "watch"},      {"network_state", "net"},
    {"network", "net"},              {"activity", "actvty"},    {"ipc", "ipc"},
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

// The state behind the one file lock.
class ServiceLogSink final : public log::Sink {
 public:
  ServiceLogSink(std::unique_ptr<platform::OpenFile> file, std::optional<std::string> path, bool echo,
                 const platform::Clock& clock)
      : file_(std::move(file)), path_(std::move(path)), echo_(echo), clock_(clock) {}

  void write(const log::Record& r) override {
    // The clock is read and the line formatted before the lock is taken.
    CivilTime now = clock_.to_local(clock_.now());
    std::string line = format_record_line(now, r.level, current_log_block(), r.target, r.message);
    std::lock_guard lock(mutex_);
    const std::array<int, 3> date{now.year, static_cast<int>(now.month), static_cast<int>(now.day)};
    if (!last_date_ || *last_date_ != date) {
      last_date_ = date;
      write_line(pad_rule_line(fmt::format("──── {:04}-{:02}-{:02} ", now.year, now.month, now.day)));
    }
    write_line(line);
  }

  void banner(std::string_view version, std::string_view profile) {
    CivilTime now = clock_.to_local(clock_.now());
    std::lock_guard lock(mutex_);
    write_line(pad_rule_line(fmt::format("──── Pivane Service {} ({}) ─ {:04}-{:02}-{:02} {:02}:{:02}:{:02} ", version,
                                         profile, now.year, now.month, now.day, now.hour, now.minute, now.second)));
    last_date_ = std::array<int, 3>{now.year, static_cast<int>(now.month), static_cast<int>(now.day)};
    write_line("");
  }
  void header(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!last_line_blank_) write_line("");
    write_line(pad_rule_line(text));
  }
  void footer(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_line(pad_rule_line(text));
    write_line("");
  }
  const std::optional<std::string>& path() const { return path_; }

 private:
  // The only writer of the file and of the echo; the caller holds the lock.
  void write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    if (file_) (void)file_->write(line);
    if (echo_) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    last_line_blank_ = text.empty();
  }

  std::mutex mutex_;
  std::unique_ptr<platform::OpenFile> file_;
  std::optional<std::string> path_;
  bool echo_;
  const platform::Clock& clock_;
  std::optional<std::array<int, 3>> last_date_;
  bool last_line_blank_ = false;
};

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
    if (target == row.module || (target.starts_with(row.module) && target.substr(row.module.size()).starts_with("::")))
      return std::string(row.tag);
  }
  // T3
  auto last = target.rfind("::");
  return first_scalars(last == std::string_view::npos ? target : target.substr(last + 2), 6);
}

std::string format_record_line(const CivilTime& t, log::Level level, std::optional<std::uint32_t> block,
                               std::string_view target, std::string_view message) {
  std::string block_text = block ? fmt::format("#{}", *block) : std::string();
  std::string tag = log_tag_for_target(target);
  std::string out = fmt::format(" {:02}:{:02}:{:02}.{:03}  {:<5}  {:<4} ", t.hour, t.minute, t.second, t.millisecond,
                                log::level_name(level), block_text);
  out += tag;
  out.append(6 - std::min<std::size_t>(6, scalar_count(tag)), ' ');
  out += ' ';
  out += message;
  return out;
}

std::string block_header_text(std::uint32_t block, std::string_view title, std::string_view step) {
  if (step.empty()) return fmt::format("──── #{} {} ", block, title);
  return fmt::format("──── #{} {} ─ {} ", block, title, step);
}

std::string block_footer_text(std::uint32_t block, std::string_view outcome, std::uint64_t elapsed_ms) {
  return fmt::format("──── #{} done ─ {} in {} ms ", block, outcome, elapsed_ms);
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
    const std::string_view name = echo_to_stderr ? kCommandLogName : kServiceLogName;
    // 1. The data folder, made safe first; else the program's own folder. Never a folder
    //    chosen by whoever runs the program, such as the current one.
    std::optional<std::string> folder;
    if (auto provisioned = provision_data_dir(places.security, places.environment)) {
      folder = data_folder_path(places.environment);
    } else {
      std::fprintf(stderr, "Warning: could not provision data dir for logging: %s\n", provisioned.error().chain().c_str());
      folder = places.program_folder;
    }
    // 2-3. Created or truncated, never through a planted link; then the byte-order mark.
    std::unique_ptr<platform::OpenFile> file;
    std::optional<std::string> path;
    if (folder) {
      path = winpath::join(*folder, name);
      auto opened = places.files.create_truncate(*path);
      if (opened) {
        file = std::move(*opened);
        (void)file->write("\xEF\xBB\xBF");
      } else {
        std::fprintf(stderr, "Warning: could not create log file at %s: %s\n", path->c_str(),
                     opened.error().root_cause().c_str());
        path.reset();
      }
    }
    // 4-6.
    g_sink = std::make_shared<ServiceLogSink>(std::move(file), path, echo_to_stderr, places.clock);
#ifdef NDEBUG
    constexpr std::string_view kProfile = "release";
#else
    constexpr std::string_view kProfile = "debug";
#endif
    g_sink->banner(PIVANE_VERSION, kProfile);
    log::install(g_sink, log::Filter(log::Level::Info));
    // 7. Dropped: the log admits INFO and above only.
    log::debug("pivane_service::logging", "Logging to {}", path.value_or("(nowhere)"));
  });
}

}  // namespace pivane::service
