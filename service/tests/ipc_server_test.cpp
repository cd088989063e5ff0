#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>

#include "common/security_descriptor.hpp"
#include "service/ipc/security.hpp"
#include "service/ipc/server.hpp"
#include "service/tests/pipe_clients.hpp"
#include "service/tests/sim_service_state.hpp"

namespace pivane::service::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::testing::ChildProcess;
using testing::install_program;
using testing::start_in_root;

constexpr const char* kAppPath = "Program Files/Pivane/pivane.exe";
constexpr const char* kInitialStatus =
    R"({"driver":{"installed":false,"running":false},"rules":"Pending","enforcement":"Starting","network":null,"mirror":null,"left_out":[]})";
constexpr const char* kInitialActivity = R"({"records":[],"entries":[]})";
constexpr const char* kDropped = "DEBUG pivane_service::ipc::server: Subscriber dropped: ";
constexpr const char* kLeft = "The pipe has been ended. (os error 109)";

// A view of `count` records, each a text of `size` bytes that names `tag`.
ActivityView view_of_texts(std::string_view tag, std::size_t count = 1, std::size_t size = 40) {
  ActivityView view;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = fmt::format(R"({{"tag":"{}","i":{},"pad":")", tag, i);
    text.append(size > text.size() + 2 ? size - text.size() - 2 : 0, 'p');
    text += "\"}";
    view.records.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  return view;
}
std::string line_of(const ActivityView& view) {
  std::string out;
  append_activity_view(out, view);
  return out;
}

class PipeServer : public testing::SimServiceState {
 protected:
  explicit PipeServer(unsigned run_threads = 1) : SimServiceState(run_threads) {
    install_program(sim_, kAppPath);
  }
  ~PipeServer() override {
    stop_.send_replace(true);
    for (auto& s : servers_) (void)s.wait_for(10s);
  }

  void serve(PipeKind kind, std::chrono::milliseconds retry_pause = 1s, PipeLimits limits = {}) {
    servers_.push_back(spawn(serve_pipe(kind, shared_, stop_.subscribe(), retry_pause, limits)));
  }
  // Serves `kind` and waits for its listening instance.
  void serve_and_listen(PipeKind kind, PipeLimits limits = {}) {
    serve(kind, 1s, limits);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_file(kind)); }));
  }
  fs::path socket_file(PipeKind kind) {
    return sim_.path() / "pipes" / std::string(settings_of(kind).name.substr(9));
  }
  std::unique_ptr<ChildProcess> reader(PipeKind kind, std::vector<std::string> extra = {},
                                       const std::string& path = kAppPath) {
    extra.insert(extra.begin(), std::string(settings_of(kind).name));
    return start_in_root(sim_, sim_.c(path), std::move(extra));
  }
  void publish(const ActivityView& view) {
    shared_->state.activity_hub.send_replace(std::make_shared<const ActivityView>(view));
  }
  // The client stops reading and the hub takes `large`, a line far larger than the pipe's
  // buffer: its subscriber is in the middle of that write until the client reads again.
  const ActivityView large = view_of_texts("large", 4000, 1000);
  bool stall_in_a_large_line(ChildProcess& client) {
    client.signal(SIGSTOP);
    publish(large);
    return eventually(
        [&] { return testing::unread_by_clients(socket_file(PipeKind::Activity)) > 0; });
  }
  std::string line(const std::string& level_and_message) {
    const auto space = level_and_message.find(' ');
    return level_and_message.substr(0, space) +
           " pivane_service::ipc::server: " + level_and_message.substr(space + 1);
  }

  // Both servers with one client each, then the stop: each server says so and ends, and each
  // client sees its pipe end with nothing more written.
  void stop_with_an_idle_subscriber_on_each_pipe() {
    serve_and_listen(PipeKind::Status);
    serve_and_listen(PipeKind::Activity);
    auto status = reader(PipeKind::Status);
    auto activity = reader(PipeKind::Activity);
    ASSERT_EQ(status->read_line(), kInitialStatus);
    ASSERT_EQ(activity->read_line(), kInitialActivity);
    stop_.send_replace(true);
    for (auto& s : servers_) ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(logged(line("DEBUG IPC status server shutting down")));
    EXPECT_TRUE(logged(line("DEBUG IPC activity server shutting down")));
    // Each client sees its pipe end, with nothing more written.
    EXPECT_EQ(status->read_lines(), std::vector<std::string>{});
    EXPECT_EQ(activity->read_lines(), std::vector<std::string>{});
    EXPECT_FALSE(logged_starting(kDropped));
    EXPECT_FALSE(fs::exists(socket_file(PipeKind::Status)));
  }

  runtime::LatestValue<bool> stop_{false};
  std::vector<std::future<void>> servers_;
};

TEST_F(PipeServer, AClientGetsTheCurrentValueAtOnceThenOneLineAfterEachChange) {
  serve_and_listen(PipeKind::Status);
  serve_and_listen(PipeKind::Activity);
  auto status = reader(PipeKind::Status, {"--lines", "2"});
  auto activity = reader(PipeKind::Activity, {"--lines", "2"});
  EXPECT_EQ(status->read_line(), kInitialStatus);
  EXPECT_EQ(activity->read_line(), kInitialActivity);
  shared_->state.status_hub.publish_driver_status({.installed = true, .running = false});
  const auto changed = view_of_texts("one");
  publish(changed);
  EXPECT_EQ(
      status->read_line(),
      R"({"driver":{"installed":true,"running":false},"rules":"Pending","enforcement":"Starting","network":null,"mirror":null,"left_out":[]})");
  EXPECT_EQ(activity->read_line(), line_of(changed));
  EXPECT_EQ(status->wait(), 0);
  EXPECT_EQ(activity->wait(), 0);
  for (const char* kind : {"status", "activity"}) {
    EXPECT_TRUE(logged(line(fmt::format(
        "DEBUG Starting IPC {} server on {}", kind,
        settings_of(std::string_view(kind) == "status" ? PipeKind::Status : PipeKind::Activity)
            .name))));
    EXPECT_TRUE(logged(line(fmt::format("DEBUG {} subscriber connected", kind))));
  }
}

TEST_F(PipeServer, ChangesDuringOneWriteLeadToOneFurtherLineWithTheLatestValue) {
  serve_and_listen(PipeKind::Activity);
  auto client = reader(PipeKind::Activity, {"--lines", "3"});
  ASSERT_EQ(client->read_line(), kInitialActivity);
  ASSERT_TRUE(stall_in_a_large_line(*client));
  publish(view_of_texts("two"));
  const auto latest = view_of_texts("three");
  publish(latest);
  client->signal(SIGCONT);
  EXPECT_EQ(client->read_line(), line_of(large));
  EXPECT_EQ(client->read_line(), line_of(latest));
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(PipeServer, AClientThatStopsReadingHoldsUpOnlyItself) {
  serve_and_listen(PipeKind::Activity);
  auto stalled = reader(PipeKind::Activity);
  ASSERT_EQ(stalled->read_line(), kInitialActivity);
  ASSERT_TRUE(stall_in_a_large_line(*stalled));
  // Another client is accepted, served and kept up to date, and the hub takes new values.
  auto other = reader(PipeKind::Activity, {"--lines", "2"});
  EXPECT_EQ(other->read_line(), line_of(large));
  const auto next = view_of_texts("next");
  publish(next);
  EXPECT_EQ(other->read_line(), line_of(next));
  EXPECT_EQ(other->wait(), 0);
  ASSERT_TRUE(eventually([&] { return logged(std::string(kDropped) + kLeft); }));
  EXPECT_EQ(count(std::string(kDropped) + kLeft), 1);
  // The stalled client goes away in the middle of its line: only its subscriber ends.
  stalled->signal(SIGKILL);
  stalled->wait();
  ASSERT_TRUE(eventually(
      [&] { return logged(std::string(kDropped) + "The pipe is being closed. (os error 232)"); }));
  auto later = reader(PipeKind::Activity, {"--lines", "1"});
  EXPECT_EQ(later->read_line(), line_of(next));
}

TEST_F(PipeServer, WhatAClientWritesIsNeverReadAndChangesNothing) {
  serve_and_listen(PipeKind::Status);
  auto client = reader(PipeKind::Status, {"--lines", "2", "--send", "3000"});
  EXPECT_EQ(client->read_line(), kInitialStatus);
  shared_->state.status_hub.publish_enforcement_phase(EnforcementUp{});
  EXPECT_EQ(
      client->read_line(),
      R"({"driver":{"installed":false,"running":false},"rules":"Pending","enforcement":"Up","network":null,"mirror":null,"left_out":[]})");
  EXPECT_EQ(client->wait(), 0);
  EXPECT_FALSE(logged_starting("ERROR"));
  EXPECT_FALSE(logged_starting("WARN"));
}

TEST_F(PipeServer, AClientThatLeavesIsDroppedAtOnceAndFreesItsPlace) {
  // Two clients fill the pipe; a third waits to be accepted until one of them leaves.
  serve_and_listen(PipeKind::Activity, {.max_clients = 2});
  auto first = reader(PipeKind::Activity, {"--lines", "1"});
  EXPECT_EQ(first->read_line(), kInitialActivity);
  EXPECT_EQ(first->wait(), 0);
  ASSERT_TRUE(eventually([&] { return logged(std::string(kDropped) + kLeft); }));
  auto second = reader(PipeKind::Activity);
  auto third = reader(PipeKind::Activity);
  EXPECT_EQ(second->read_line(), kInitialActivity);
  EXPECT_EQ(third->read_line(), kInitialActivity);
  auto waiting = reader(PipeKind::Activity, {"--lines", "1"});
  ASSERT_TRUE(eventually([&] {
    return logged(line(
        "WARN The activity pipe serves 2 clients, the most it takes: a new client waits until one "
        "leaves"));
  }));
  second->signal(SIGKILL);
  second->wait();
  EXPECT_EQ(waiting->read_line(), kInitialActivity);
  EXPECT_EQ(waiting->wait(), 0);
  // Nothing was published: every drop came from a client leaving.
  ASSERT_TRUE(eventually([&] { return count(std::string(kDropped) + kLeft) == 3; }));
}

// A client that connects while the only client leaves is never dropped: the name stays with
// the server the whole time, and the client waiting gets its line.
TEST_F(PipeServer, AClientWaitingWhenTheLastOneLeavesIsServed) {
  serve_and_listen(PipeKind::Status, {.max_clients = 1});
  auto first = reader(PipeKind::Status);
  EXPECT_EQ(first->read_line(), kInitialStatus);
  auto waiting = reader(PipeKind::Status, {"--lines", "1"});
  ASSERT_TRUE(eventually([&] {
    return logged(line(
        "WARN The status pipe serves 1 clients, the most it takes: a new client waits until one "
        "leaves"));
  }));
  // Connected: the reader's socket is made and connected in one step.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", waiting->pid()), ec))
      if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) return true;
    return false;
  }));
  first->signal(SIGKILL);
  first->wait();
  EXPECT_EQ(waiting->read_line(), kInitialStatus);
  EXPECT_EQ(waiting->wait(), 0);
}

TEST_F(PipeServer, AClientThatTakesNoLineWhileANewerValueWaitsIsDroppedAndTheOthersGoOn) {
  serve_and_listen(PipeKind::Activity, {.slow_client = 200ms});
  auto stalled = reader(PipeKind::Activity);
  ASSERT_EQ(stalled->read_line(), kInitialActivity);
  auto live = reader(PipeKind::Activity, {"--lines", "3"});
  ASSERT_EQ(live->read_line(), kInitialActivity);
  ASSERT_TRUE(stall_in_a_large_line(*stalled));
  EXPECT_EQ(live->read_line(), line_of(large));
  const auto next = view_of_texts("next");
  publish(next);
  EXPECT_EQ(live->read_line(), line_of(next));
  EXPECT_EQ(live->wait(), 0);
  ASSERT_TRUE(eventually([&] {
    return logged(
        line("WARN Dropped a activity client that stopped reading: it had not taken its line 0.2 s "
             "after a newer value came"));
  }));
  stalled->signal(SIGCONT);
  // The stalled client got part of a line at most, then the end of the pipe.
  auto rest = stalled->read_lines();
  EXPECT_TRUE(rest.empty() || rest.size() == 1) << rest.size();
  if (!rest.empty()) {
    EXPECT_NE(rest.front(), line_of(large));
  }
}

// A line small enough to sit in the pipe leaves the client's write free: the client is
// dropped for the line it has not read, with nothing new to send it.
TEST_F(PipeServer, AClientThatHasNotReadItsLineInTimeIsDroppedThoughNothingChanged) {
  serve_and_listen(PipeKind::Status, {.unread_line = 2s});
  auto quiet = reader(PipeKind::Status, {"--send", std::to_string(1 << 20)});
  auto live = reader(PipeKind::Status, {"--lines", "2"});
  ASSERT_EQ(live->read_line(), kInitialStatus);
  const std::string dropped = line(
      "WARN Dropped a status client that stopped reading: it had not read its line 2 s after it "
      "was sent");
  ASSERT_TRUE(eventually([&] { return logged(dropped); }));
  // Its own write into the pipe fails once the service has closed its end.
  EXPECT_EQ(quiet->wait(), 1);
  // The client that reads is served on.
  shared_->state.status_hub.publish_enforcement_phase(EnforcementUp{});
  EXPECT_EQ(
      live->read_line(),
      R"({"driver":{"installed":false,"running":false},"rules":"Pending","enforcement":"Up","network":null,"mirror":null,"left_out":[]})");
  EXPECT_EQ(live->wait(), 0);
  EXPECT_EQ(count(dropped), 1);
}

TEST_F(PipeServer, AProgramOtherThanTheAppOfTheServicesFolderIsRefused) {
  install_program(sim_, "Tools/pivane.exe");
  serve_and_listen(PipeKind::Status);
  auto stranger = reader(PipeKind::Status, {}, "Tools/pivane.exe");
  EXPECT_EQ(stranger->read_lines(), std::vector<std::string>{});
  EXPECT_EQ(stranger->wait(), 0);
  EXPECT_TRUE(logged(line(fmt::format(
      R"(WARN Refused a status connection from an unrecognised program: client \\?\C:\Tools\pivane.exe is not the authorized app at \\?\C:\Program Files\Pivane\pivane.exe (pid {}, C:\Tools\pivane.exe))",
      stranger->pid()))))
      << fmt::format("{}", fmt::join(lines(), "\n"));
  // The server goes on with a new instance; the refused one took the name with it.
  ASSERT_TRUE(eventually([&] { return fs::exists(socket_file(PipeKind::Status)); }));
  auto app = reader(PipeKind::Status, {"--lines", "1"});
  EXPECT_EQ(app->read_line(), kInitialStatus);
}

TEST_F(PipeServer, AtShutdownEachServerSaysSoAndIdleSubscribersEndQuietly) {
  stop_with_an_idle_subscriber_on_each_pipe();
}

// The service's run time has several threads: the stop reaches each server's wait there too.
class PipeServerOnSeveralThreads : public PipeServer {
 protected:
  PipeServerOnSeveralThreads() : PipeServer(4) {}
};

TEST_F(PipeServerOnSeveralThreads, AtShutdownEachServerSaysSoAndIdleSubscribersEndQuietly) {
  stop_with_an_idle_subscriber_on_each_pipe();
}

TEST_F(PipeServer, RefusalsNameTheClientAndAFloodOfThemIsCountedInOneLine) {
  std::error_code ec;
  fs::remove(sim_.c(kAppPath), ec);  // the expected app is missing too: every client is refused
  serve_and_listen(PipeKind::Status, {.refusals_shown = 2, .refusal_window = 3s});
  // This test's own process runs from outside the machine: its pid is known, its image not.
  // Each client sees its pipe end without a line before the next one comes.
  for (int i = 0; i < 12; ++i) {
    std::unique_ptr<platform::PipeClient> client;
    ASSERT_TRUE(eventually([&] {
      auto opened = platform_.pipes->open(kStatusPipe.name);
      if (opened) client = std::move(*opened);
      return client != nullptr;
    }));
    char byte;
    EXPECT_EQ(client->read(std::span<char>(&byte, 1)).error(), platform::kErrorPipeBrokenPipe);
  }
  // At most two lines a window name a client; the rest are counted in one line at its end.
  const std::string refused = line(fmt::format(
      "WARN Refused a status connection from an unrecognised program: Failed to canonicalize "
      "expected app path (pid {})",
      ::getpid()));
  const std::string more = line("WARN Refused ");
  const std::string more_end = " more status connections from unrecognised programs in 3 s";
  long held = 0, summaries = 0;
  ASSERT_TRUE(eventually([&] {
    held = summaries = 0;
    for (const auto& l : lines())
      if (l.starts_with(more) && l.ends_with(more_end)) {
        held += std::stol(l.substr(more.size()));
        ++summaries;
      }
    return summaries > 0;
  })) << fmt::format("{}", fmt::join(lines(), "\n"));
  // A client that connected while its instance was being replaced may find the pipe gone
  // instead of being refused, so the total is at most the clients.
  EXPECT_LE(count(refused), 2 * (summaries + 1));
  EXPECT_GT(count(refused) + held, 2);
  EXPECT_LE(count(refused) + held, 12);
}

// Another program that got to the status pipe's name first.
class OccupiedPipe : public PipeServer {
 protected:
  void SetUp() override { ASSERT_EQ(squatter_->read_line(), "ready"); }
  const std::string occupied = line(
      "ERROR Failed to create status pipe server: Failed to create named pipe: Access is denied. "
      "(os error 5)");
  std::unique_ptr<ChildProcess> squatter_ =
      start_in_root(sim_, testing::kPipeHolder, {std::string(kStatusPipe.name)});
};

TEST_F(OccupiedPipe, AnInstanceThatCannotBeCreatedIsRetriedAfterAPauseThatTheShutdownEnds) {
  // The name is never taken over, and the server does not spin.
  serve(PipeKind::Status, 1h);
  ASSERT_TRUE(eventually([&] { return logged(occupied); }));
  stop_.send_replace(true);
  ASSERT_EQ(servers_.back().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(count(occupied), 1);
  EXPECT_TRUE(logged(line("DEBUG IPC status server shutting down")));
}

TEST_F(OccupiedPipe, TheServerTakesTheNameOnceItIsFree) {
  // A count line shows that tries after the first failed as well.
  serve(PipeKind::Status, 10ms, {.repeat_window = 100ms});
  ASSERT_TRUE(eventually([&] { return logged_starting(occupied + " (repeated "); }));
  squatter_->close_stdin();
  ASSERT_EQ(squatter_->wait(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(socket_file(PipeKind::Status)); }));
  auto client = reader(PipeKind::Status, {"--lines", "1"});
  EXPECT_EQ(client->read_line(), kInitialStatus);
}

// A try every 10 ms writes the failure once, then one line a window with the count of the tries
// since, until the name is free: the log grows with the time, not with the tries.
TEST_F(OccupiedPipe, TheFailureIsWrittenOnceThenCountedOnceAWindow) {
  serve(PipeKind::Status, 10ms, {.repeat_window = 300ms});
  const std::string repeated = occupied + " (repeated ";
  std::vector<std::string> counts;
  ASSERT_TRUE(eventually([&] {
    counts.clear();
    for (const auto& l : lines())
      if (l.starts_with(repeated)) counts.push_back(l);
    return counts.size() >= 2;
  })) << fmt::format("{}", fmt::join(lines(), "\n"));
  EXPECT_EQ(count(occupied), 1);
  for (const auto& l : counts) EXPECT_GT(std::stol(l.substr(repeated.size())), 1) << l;
  // Once the name is free it is taken and the failure is not written again.
  squatter_->close_stdin();
  ASSERT_EQ(squatter_->wait(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(socket_file(PipeKind::Status)); }));
  EXPECT_EQ(reader(PipeKind::Status, {"--lines", "1"})->read_line(), kInitialStatus);
  stop_.send_replace(true);
  ASSERT_EQ(servers_.back().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(count(occupied), 1);
}

// A pipe that takes at most `most_bytes` of at most `most_buffers` buffers a write and keeps
// them, or answers `refusal` once it holds `refuse_after` bytes.
class TakingPipe final : public platform::PipeInstance {
 public:
  TakingPipe(std::size_t most_bytes, std::size_t most_buffers)
      : most_bytes_(most_bytes), most_buffers_(most_buffers) {}
  asio::awaitable<platform::PipeResult<void>> wait_for_client() override {
    co_return platform::PipeResult<void>{};
  }
  platform::PipeResult<std::uint32_t> client_process_id() override { return 1; }
  asio::awaitable<platform::PipeResult<std::size_t>> write(std::span<const char> bytes) override {
    const std::span<const char> one[] = {bytes};
    co_return co_await write_gather(one);
  }
  asio::awaitable<platform::PipeResult<std::size_t>> write_gather(
      std::span<const std::span<const char>> buffers) override {
    ++writes;
    if (refuse_after && taken.size() >= *refuse_after) co_return refusal;
    std::size_t room = most_bytes_;
    for (const auto& buffer : buffers.first(std::min(buffers.size(), most_buffers_))) {
      const std::size_t n = std::min(room, buffer.size());
      taken.append(buffer.data(), n);
      room -= n;
      if (room == 0) break;
    }
    co_return most_bytes_ - room;
  }
  asio::awaitable<platform::PipeResult<void>> wait_for_disconnect() override {
    co_return platform::PipeResult<void>{};
  }
  asio::awaitable<platform::PipeResult<void>> wait_until_read() override {
    co_return platform::PipeResult<void>{};
  }
  void close() override {}

  std::string taken;
  std::size_t writes = 0;
  std::optional<std::size_t> refuse_after;
  platform::PipeResult<std::size_t> refusal = 0;

 private:
  std::size_t most_bytes_;
  std::size_t most_buffers_;
};

template <class T>
T run_alone(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

ActivityView mixed_view(std::size_t records, std::size_t entries, std::size_t size) {
  ActivityView view = view_of_texts("record", records, size);
  view.entries = view_of_texts("entry", entries, size).records;
  return view;
}

TEST(ActivityLineWrites, AreTheAssembledLineByteForByteHoweverLittleEachWriteTakes) {
  struct View {
    const char* what;
    ActivityView view;
  };
  std::vector<View> views = {
      {"nothing", {}},
      {"one record", view_of_texts("one")},
      {"one entry", mixed_view(0, 1, 40)},
      {"records and entries", mixed_view(3, 5, 60)},
      {"long texts among short ones", mixed_view(4, 4, 40)},
      {"more than one staging area", mixed_view(1500, 1500, 200)},
      {"more long texts than a batch has buffers", mixed_view(0, 1500, 1500)},
  };
  views[4].view.records[1] = std::make_shared<const std::string>(5000, 'l');
  views[4].view.entries[3] = std::make_shared<const std::string>(1024, 'm');
  views[3].view.entries[2] = std::make_shared<const std::string>();  // an empty text
  struct Pipe {
    std::size_t most_bytes;
    std::size_t most_buffers;
  };
  const Pipe pipes[] = {{1, 1024}, {7, 2}, {4096, 1024}, {100000, 1}, {SIZE_MAX, SIZE_MAX}};
  for (const auto& v : views) {
    const std::string expected = line_of(v.view) + "\n";
    for (const auto& p : pipes) {
      // A few bytes a write would take long for the large views; the small ones stop inside
      // buffers and batches as well.
      if (p.most_bytes < 4096 && expected.size() > 100000) continue;
      SCOPED_TRACE(
          fmt::format("{}, {} bytes of {} buffers a write", v.what, p.most_bytes, p.most_buffers));
      TakingPipe pipe(p.most_bytes, p.most_buffers);
      ASSERT_TRUE(run_alone(write_activity_line(pipe, v.view)));
      EXPECT_EQ(pipe.taken, expected);
      if (p.most_bytes < expected.size()) {
        EXPECT_GT(pipe.writes, 1u);
      }
    }
  }
}

TEST(ActivityLineWrites, AWriteThatTakesNothingOrFailsEndsTheLineWithTheReason) {
  const ActivityView view = mixed_view(300, 300, 100);
  const std::string line = line_of(view) + "\n";
  struct Case {
    std::size_t refuse_after;
    platform::PipeResult<std::size_t> refusal;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, "failed to write whole buffer"},
      {1000, 0, "failed to write whole buffer"},
      {1000, std::unexpected(platform::kErrorPipeNoData),
       "The pipe is being closed. (os error 232)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TakingPipe pipe(500, 1024);
    pipe.refuse_after = c.refuse_after;
    pipe.refusal = c.refusal;
    auto written = run_alone(write_activity_line(pipe, view));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
    // What went before is the start of the line.
    EXPECT_EQ(pipe.taken, line.substr(0, c.refuse_after));
  }
}

TEST(PipeInstances, EachPipeHasItsNameAndBufferAndAnAccessListThatConverts) {
  // The service's own text converts; the pipe settings are the ones both pipes use.
  EXPECT_TRUE(security::parse_sddl(kPipeSecurity));
  EXPECT_EQ(kStatusPipe.out_buffer_size, 4096u);
  EXPECT_EQ(kActivityPipe.out_buffer_size, 65536u);
  EXPECT_EQ(kStatusPipe.name, R"(\\.\pipe\pivane-service)");
  EXPECT_EQ(kActivityPipe.name, R"(\\.\pipe\pivane-service-activity)");
}

// The client check, step by step, with real clients.
class ClientCheck : public testing::SimServiceState {
 protected:
  // Connects a client run from `relative` and checks it.
  Result<> check_client_from(const std::string& relative) {
    auto instance =
        create_pipe_instance(io_executor(), *platform_.pipes, kStatusPipe.name, 4096, true);
    if (!instance) return fail(std::move(instance.error()));
    auto client =
        start_in_root(sim_, sim_.c(relative), {std::string(kStatusPipe.name), "--lines", "1"});
    auto connected = run((*instance)->wait_for_client());
    if (!connected) return fail(Error::os(connected.error()));
    return verify_pipe_client(**instance, platform_);
  }
  // Connects a client of this test's own process, which runs from outside the root.
  Result<> check_own_client() {
    auto instance =
        create_pipe_instance(io_executor(), *platform_.pipes, kStatusPipe.name, 4096, true);
    if (!instance) return fail(std::move(instance.error()));
    auto client = platform_.pipes->open(kStatusPipe.name);
    if (!client) return fail(Error::os(client.error()));
    auto connected = run((*instance)->wait_for_client());
    if (!connected) return fail(Error::os(connected.error()));
    return verify_pipe_client(**instance, platform_);
  }
  boost::asio::any_io_executor io_executor() {
    return run([]() -> asio::awaitable<asio::any_io_executor> {
      co_return co_await asio::this_coro::executor;
    }());
  }
  static std::vector<std::string> outermost_first(const Error& e, std::size_t n) {
    std::vector<std::string> texts(e.texts().rbegin(), e.texts().rend());
    texts.resize(std::min(n, texts.size()));
    return texts;
  }
};

TEST_F(ClientCheck, OnlyTheAppBesideTheServiceProgramIsAccepted) {
  install_program(sim_, kAppPath);
  install_program(sim_, "Tools/pivane.exe");
  EXPECT_TRUE(check_client_from(kAppPath));
  // The service's own path in another spelling names the same folder.
  platform_.program_path = R"(c:\PROGRAM FILES\pivane\PIVANE-SERVICE.EXE)";
  EXPECT_TRUE(check_client_from(kAppPath));
  auto stranger = check_client_from("Tools/pivane.exe");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(
      stranger.error().message(),
      R"(client \\?\C:\Tools\pivane.exe is not the authorized app at \\?\C:\Program Files\Pivane\pivane.exe)");
}

TEST_F(ClientCheck, TheFirstFailingStepRefusesTheClient) {
  struct Case {
    std::optional<std::string> program_path;
    bool app_installed;
    std::vector<std::string> texts;  // outermost first
  };
  const Case cases[] = {
      {std::nullopt,
       true,
       {"Failed to resolve expected app path", "Failed to get service executable path"}},
      {"pivane-service.exe",
       true,
       {"Failed to resolve expected app path", "Failed to get service executable directory"}},
      {testing::kProgram, false, {"Failed to canonicalize expected app path"}},
      {testing::kProgram,
       true,
       {"QueryFullProcessImageNameW failed", "Access is denied. (os error 5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.front());
    std::error_code ec;
    fs::remove(sim_.c(kAppPath), ec);
    if (c.app_installed) install_program(sim_, kAppPath);
    platform_.program_path = c.program_path;
    auto checked = check_own_client();
    ASSERT_FALSE(checked);
    EXPECT_EQ(outermost_first(checked.error(), c.texts.size()), c.texts);
  }
  EXPECT_EQ(expected_app_path(testing::kProgram).value(), R"(C:\Program Files\Pivane\pivane.exe)");
}

}  // namespace
}  // namespace pivane::service::ipc
