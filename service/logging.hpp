// The service log: "pivane-service.log" in the data folder, a banner, one line per record
// with its local time, level, block number and a six-column tag, date lines when the local
// date changes, and numbered blocks that frame the important steps.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/time.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/event_log.hpp"
#include "platform/file_security.hpp"
#include "platform/files.hpp"

namespace pivane::service {

namespace asio = boost::asio;

inline constexpr std::string_view kServiceLogName = "pivane-service.log";
// A command run ("install", "stop", ...) logs beside the service's own log, so it never
// truncates the file a running service is writing.
inline constexpr std::string_view kCommandLogName = "pivane-service-command.log";
// The log of the service's run before, kept when a run starts its own.
inline constexpr std::string_view kPreviousServiceLogName = "pivane-service.previous.log";

// "text" followed by "─" up to 78 characters (Unicode scalar values); never cut.
std::string pad_rule_line(std::string_view text);
std::string log_tag_for_target(std::string_view target);
// One record line: " HH:MM:SS.mmm  LEVEL  #n   tag    message".
std::string format_record_line(const CivilTime& local, log::Level level,
                               std::optional<std::uint32_t> block, std::string_view target,
                               std::string_view message);
std::string block_header_text(std::uint32_t block, std::string_view title, std::string_view step);
std::string block_footer_text(std::uint32_t block, std::string_view outcome,
                              std::uint64_t elapsed_ms);

// The block number of the code running on this thread, if any.
std::optional<std::uint32_t> current_log_block();

struct ServiceLogPlaces {
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
  platform::FileSecurity& security;
  std::optional<std::string> program_folder;  // the folder of the service program, for the fallback
  // Where the lines go when no log file can be made; none: they are lost.
  platform::EventLog* event_log = nullptr;
};

// Sets the log up once per process and installs it as the logging back end at INFO. A
// command run (`echo_to_stderr`) writes its own file and echoes every line to stderr. The
// service's own run keeps the log of the run before as "pivane-service.previous.log" and,
// when its log cannot be made, writes the command log's file instead; with no file at all
// the records go to the event log.
void init_service_log(const ServiceLogPlaces& places, bool echo_to_stderr);
// The path of the file the log writes, when it has one.
std::optional<std::string> service_log_path();

void begin_log_block(std::uint32_t block, std::string_view title, std::string_view step);
void end_log_block(std::uint32_t block, std::string_view outcome, std::uint64_t elapsed_ms);
std::uint32_t next_log_block();

namespace detail {

// Runs what it is given with the block as the current one of its thread, and hands the same
// on to everything the work resumes with, so the number follows the work across threads.
template <class Inner>
class BlockExecutor {
 public:
  BlockExecutor(Inner inner, std::uint32_t block) : inner_(std::move(inner)), block_(block) {}

  template <class F>
  void execute(F f) const {
    inner_.execute([f = std::move(f), block = block_]() mutable {
      Scope scope(block);
      f();
    });
  }
  friend bool operator==(const BlockExecutor& a, const BlockExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.block_ == b.block_;
  }
  friend bool operator!=(const BlockExecutor& a, const BlockExecutor& b) noexcept {
    return !(a == b);
  }

  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> BlockExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), block_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> BlockExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), block_};
  }

  // Sets the thread's current block for its lifetime, restoring the one before.
  class Scope {
   public:
    explicit Scope(std::uint32_t block);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<std::uint32_t> previous_;
  };

 private:
  template <class>
  friend class BlockExecutor;
  Inner inner_;
  std::uint32_t block_;
};

void set_current_block(std::optional<std::uint32_t> block);

template <class Inner>
BlockExecutor<Inner>::Scope::Scope(std::uint32_t block) : previous_(current_log_block()) {
  set_current_block(block);
}
template <class Inner>
BlockExecutor<Inner>::Scope::~Scope() {
  set_current_block(previous_);
}

}  // namespace detail

// Runs `work` inside a numbered block: header, the work with its number on its records,
// footer with the outcome and the elapsed whole milliseconds. Returns the work's result.
template <class T, class OutcomeOf>
asio::awaitable<T> run_log_block(std::string title, std::string step, asio::awaitable<T> work,
                                 OutcomeOf outcome_of) {
  const std::uint32_t block = next_log_block();
  begin_log_block(block, title, step);
  const auto started = std::chrono::steady_clock::now();
  auto executor = co_await asio::this_coro::executor;
  const auto outer = current_log_block();
  T result = co_await asio::co_spawn(detail::BlockExecutor(executor, block), std::move(work),
                                     asio::use_awaitable);
  // The caller may resume inline from the work's last step: its own number again.
  detail::set_current_block(outer);
  std::string outcome = outcome_of(result);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  end_log_block(block, outcome, static_cast<std::uint64_t>(elapsed.count()));
  co_return result;
}

}  // namespace pivane::service
