// One activity line of a full store (200,000 entries, some tens of MB) on its way to a
// reading client: the hub's change wakes the subscriber, which takes the view and writes
// its texts between the line's framing through a pipe instance of the sim, until the client
// has read the line feed. Against it, the same bytes written to a plain Unix socket pair with
// the same send buffer, and the serialisation alone; and the writer's batches made without a
// pipe against a copy of the same bytes in one piece. The ratios close the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/full_activity.hpp"
#include "bench/ratio_reporter.hpp"
#include "platform/sim/sim_pipes.hpp"
#include "platform/sim/unique_fd.hpp"
#include "service/ipc/pipe_records.hpp"
#include "service/ipc/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pivane;
using namespace pivane::service;

// A view as the store would publish it.
const ActivityView& full_view() {
  static const ActivityView view = ipc::view_of(bench::full_activity());
  return view;
}

// The same view with another first record, so each publish is a change.
SharedActivityView variant(bool odd) {
  ActivityView v = full_view();
  v.records.front() = std::make_shared<const std::string>(*v.records.front() + (odd ? " " : ""));
  return std::make_shared<const ActivityView>(std::move(v));
}

// Reads until a line feed ends what has come; the bytes read are counted.
std::size_t read_line(int fd, std::vector<char>& buffer) {
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    total += static_cast<std::size_t>(n);
    if (std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) return total;
  }
}

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

void BM_SerialiseActivityLine(benchmark::State& state) {
  const ActivityView& view = full_view();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line;
    line.reserve(128);
    ipc::append_activity_view(line, view);
    line += '\n';
    bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The writer's own share of the line: its batches made from the view's texts, each text in an
// allocation of its own, with no pipe to take them.
void BM_MakeActivityLineBatches(benchmark::State& state) {
  const ActivityView& view = full_view();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ipc::ActivityLineBatches line(view);
    bytes = 0;
    for (auto batch = line.next(); !batch.empty(); batch = line.next())
      for (const auto& buffer : batch) bytes += buffer.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The same bytes copied through a staging area of the same size from the assembled line, in
// one piece: what the batches' copies would cost with no text to find.
void BM_CopyAssembledLine(benchmark::State& state) {
  std::string line;
  ipc::append_activity_view(line, full_view());
  line += '\n';
  const std::size_t staging = ipc::LineBatching{}.staging;
  auto area = std::make_unique_for_overwrite<char[]>(staging);
  for (auto _ : state) {
    for (std::size_t at = 0; at < line.size(); at += staging) {
      std::memcpy(area.get(), line.data() + at, std::min(staging, line.size() - at));
      benchmark::DoNotOptimize(area.get());
      benchmark::ClobberMemory();
    }
  }
  state.counters["MB"] = static_cast<double>(line.size()) / 1e6;
}

// A reader on a plain socket pair: the bare cost of moving the bytes.
void BM_PlainSocketPairLine(benchmark::State& state) {
  std::string line;
  ipc::append_activity_view(line, full_view());
  line += '\n';
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return state.SkipWithError("socketpair");
  platform::sim::UniqueFd writer(fds[0]), reader(fds[1]);
  const int sndbuf = static_cast<int>(ipc::kActivityPipe.out_buffer_size);
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    std::thread write([&] { platform::sim::write_all(writer.get(), line); });
    if (read_line(reader.get(), buffer) != line.size()) state.SkipWithError("short line");
    write.join();
  }
  state.counters["MB"] = static_cast<double>(line.size()) / 1e6;
}

// The service's path: a change of the activity hub, the subscriber's take and the gathered
// writes through the sim pipe instance, to a client of that pipe.
void BM_ActivityPipeLine(benchmark::State& state) {
  Folder folder;
  auto root = platform::sim::SimRoot::open(folder.path).value();
  platform::sim::SimPipes pipes(root);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  runtime::LatestValue<SharedActivityView> hub(variant(false));
  runtime::LatestValue<bool> stop(false);
  auto instance = ipc::create_pipe_instance(io.get_executor(), pipes, ipc::kActivityPipe.name,
                                            ipc::kActivityPipe.out_buffer_size, true);
  if (!instance) return state.SkipWithError("no pipe instance");
  auto client = pipes.open(ipc::kActivityPipe.name);
  if (!client) return state.SkipWithError("no client");
  auto connected = asio::co_spawn(io, (*instance)->wait_for_client(), asio::use_future).get();
  if (!connected) return state.SkipWithError("no connection");
  asio::co_spawn(io, ipc::send_snapshots(std::move(*instance), hub.subscribe(), stop.subscribe()),
                 asio::detached);
  // The client's end is read as the app would, straight from the pipe.
  auto read_client_line = [&](std::vector<char>& buffer) {
    std::size_t total = 0;
    for (;;) {
      auto n = (*client)->read(std::span<char>(buffer));
      if (!n) return std::size_t{0};
      total += *n;
      if (std::memchr(buffer.data(), '\n', *n)) return total;
    }
  };
  std::vector<char> buffer(65536);
  if (read_client_line(buffer) == 0) state.SkipWithError("no first line");
  const SharedActivityView views[] = {variant(true), variant(false)};
  std::size_t bytes = 0, turn = 0;
  for (auto _ : state) {
    hub.send_replace(views[turn++ % 2]);
    bytes = read_client_line(buffer);
    if (bytes == 0) state.SkipWithError("the pipe ended");
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  stop.send_replace(true);
  client->reset();
  work.reset();
  io.stop();
  runner.join();
}

BENCHMARK(BM_SerialiseActivityLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeActivityLineBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAssembledLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSocketPairLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivityPipeLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("activity pipe line against a plain socket pair", "BM_ActivityPipeLine",
                 "BM_PlainSocketPairLine");
  reporter.ratio("the line's batches made from the view against a copy of the assembled line",
                 "BM_MakeActivityLineBatches", "BM_CopyAssembledLine");
  reporter.ratio("serialisation alone against a plain socket pair", "BM_SerialiseActivityLine",
                 "BM_PlainSocketPairLine");
  benchmark::Shutdown();
  return 0;
}
