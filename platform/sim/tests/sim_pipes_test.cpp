#include "platform/sim/sim_pipes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <span>
#include <thread>

#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/sim/unique_fd.hpp"
#include "platform/sim/unix_socket.hpp"

namespace pivane::platform::sim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempRoot;

constexpr const char* kName = R"(\\.\pipe\pivane-test)";
constexpr const char* kDescriptor = "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)";
const fs::path kHolder =
    ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_pipe_holder";
const fs::path kReader =
    ::pivane::platform::sim::testing::binary_dir() / "tools/pivane-pipe-reader";

PipeInstanceSpec spec(bool first, std::string descriptor = kDescriptor) {
  return {.name = kName,
          .open_mode =
              kPipeAccessDuplex | kFileFlagOverlapped | (first ? kFileFlagFirstPipeInstance : 0),
          .security_descriptor = std::move(descriptor)};
}

// The cases every pipe adapter shares are in platform/tests/contract; these are the sim's own:
// socket files, peer credentials, other processes and the host's limits.
class SimPipesTest : public ::testing::Test {
 protected:
  ~SimPipesTest() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }

  PipeResult<std::unique_ptr<PipeInstance>> create(const PipeInstanceSpec& s) {
    return pipes_.create_instance(io_.get_executor(), s);
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }
  PipeResult<void> wait_for_client(PipeInstance& instance) {
    return run(instance.wait_for_client());
  }
  PipeResult<std::size_t> write(PipeInstance& instance, std::string_view text) {
    return run(instance.write(std::span<const char>(text.data(), text.size())));
  }
  PipeResult<std::size_t> write_gather(PipeInstance& instance,
                                       std::span<const std::span<const char>> buffers) {
    return run(instance.write_gather(buffers));
  }
  // Drops the first `n` bytes of `buffers`, the last of them from inside a buffer.
  static void drop(std::span<std::span<const char>>& buffers, std::size_t n) {
    while (n > 0 && !buffers.empty()) {
      const std::size_t here = std::min(n, buffers.front().size());
      buffers.front() = buffers.front().subspan(here);
      n -= here;
      if (buffers.front().empty()) buffers = buffers.subspan(1);
    }
    while (!buffers.empty() && buffers.front().empty()) buffers = buffers.subspan(1);
  }
  static std::vector<std::span<const char>> spans_of(const std::vector<std::string>& texts) {
    std::vector<std::span<const char>> out;
    for (const auto& t : texts) out.emplace_back(t.data(), t.size());
    return out;
  }
  static std::string read_text(PipeClient& client, std::size_t size) {
    std::string out;
    char buffer[256];
    while (out.size() < size) {
      auto n = client.read(std::span<char>(buffer, std::min(sizeof buffer, size - out.size())));
      if (!n) break;
      out.append(buffer, *n);
    }
    return out;
  }
  std::map<std::string, std::string> root_environment() {
    return {{"PIVANE_SIM_ROOT", sim_.path().string()}};
  }
  fs::path socket_file() { return sim_.path() / "pipes" / "pivane-test"; }

  TempRoot sim_;
  SimPipes pipes_{sim_.root()};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(SimPipesTest, TheFirstInstanceFlagRefusesANameThatIsTakenInThisProcessOrAnother) {
  {
    auto first = create(spec(true));
    ASSERT_TRUE(first);
    EXPECT_EQ(create(spec(true)).error(), kErrorPipeAccessDenied);
    // Without the flag a further instance of the same server shares the name.
    EXPECT_TRUE(create(spec(false)));
  }
  ChildProcess holder(kHolder, {kName}, root_environment());
  ASSERT_EQ(holder.read_line(), "ready");
  // Another process's name is never taken over, flag or not.
  EXPECT_EQ(create(spec(true)).error(), kErrorPipeAccessDenied);
  EXPECT_EQ(create(spec(false)).error(), kErrorPipeAccessDenied);
  // A client reaches the holder, not us.
  auto client = pipes_.open(kName);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->server_process_id(), static_cast<std::uint32_t>(holder.pid()));
  EXPECT_EQ(read_text(**client, 5), "held\n");
  // Once the holder is gone, the name is free again.
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_FALSE(fs::exists(socket_file()));
  EXPECT_TRUE(create(spec(true)));
}

TEST_F(SimPipesTest, ASocketFileLeftByACrashedServerIsReplaced) {
  {
    ChildProcess holder(kHolder, {kName}, root_environment());
    ASSERT_EQ(holder.read_line(), "ready");
    holder.signal(SIGKILL);
    holder.wait();
  }
  ASSERT_TRUE(fs::exists(socket_file()));
  EXPECT_EQ(pipes_.open(kName).error(), kErrorPipeNotFound);
  auto instance = create(spec(true));
  ASSERT_TRUE(instance);
  auto client = pipes_.open(kName);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->server_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(SimPipesTest, TheSocketFileLetsLocalUsersInAndGoesWithTheLastInstance) {
  struct Case {
    const char* descriptor;
    mode_t mode;
  };
  const Case cases[] = {
      {kDescriptor, 0666}, {"D:(A;;GA;;;SY)", 0600}, {"D:(A;;GA;;;SY)(A;;GR;;;WD)", 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    auto first = create(spec(true, c.descriptor));
    ASSERT_TRUE(first);
    auto second = create(spec(false, c.descriptor));
    ASSERT_TRUE(second);
    struct stat st {};
    ASSERT_EQ(::stat(socket_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    (*first)->close();
    EXPECT_TRUE(fs::exists(socket_file()));
    second->reset();
    EXPECT_FALSE(fs::exists(socket_file()));
    EXPECT_EQ(pipes_.open(kName).error(), kErrorPipeNotFound);
  }
}

TEST_F(SimPipesTest, TheClientsProcessIdIsItsPeerCredential) {
  auto instance = create(spec(true));
  ASSERT_TRUE(instance);
  EXPECT_EQ((*instance)->client_process_id().error(), kErrorPipeNotConnected);
  ChildProcess reader(kReader, {kName, "--lines", "1"}, root_environment());
  ASSERT_TRUE(wait_for_client(**instance));
  EXPECT_EQ((*instance)->client_process_id(), static_cast<std::uint32_t>(reader.pid()));
  ASSERT_EQ(write(**instance, "one line\n"), 9u);
  EXPECT_EQ(reader.read_line(), "one line");
  EXPECT_EQ(reader.wait(), 0);
  // The client has gone: the next write finds the pipe closing.
  PipeResult<std::size_t> written;
  while ((written = write(**instance, "more\n"))) {
  }
  EXPECT_EQ(written.error(), kErrorPipeNoData);
}

TEST_F(SimPipesTest, AGatheredWriteTakesItsBuffersInOrderAsFarAsThePipeHasRoom) {
  auto instance = create(spec(true));
  ASSERT_TRUE(instance);
  auto client = pipes_.open(kName);
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for_client(**instance));
  // More buffers than one send takes, of sizes up to 300 bytes, empty ones among them, through
  // the smallest send buffer: most writes take less than they are offered.
  std::vector<std::string> texts;
  std::string joined;
  for (std::size_t i = 0; i < 3000; ++i) {
    texts.emplace_back(i * 7 % 301, static_cast<char>('a' + i % 26));
    joined += texts.back();
  }
  std::string read;
  std::thread reader([&] { read = read_text(**client, joined.size()); });
  auto spans = spans_of(texts);
  std::span<std::span<const char>> rest(spans);
  std::size_t partial = 0;
  while (!rest.empty()) {
    std::size_t left = 0;
    for (const auto& buffer : rest) left += buffer.size();
    auto n = write_gather(**instance, rest);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, left);
    if (*n < left) ++partial;
    drop(rest, *n);
  }
  reader.join();
  EXPECT_EQ(read, joined);
  EXPECT_GT(partial, 1u);
}

TEST_F(SimPipesTest, OneGatheredWriteTakesAtMostTheSystemsLimitOfBuffers) {
  PipeInstanceSpec roomy = spec(true);
  roomy.out_buffer_size = 1 << 20;
  auto instance = create(roomy);
  ASSERT_TRUE(instance);
  auto client = pipes_.open(kName);
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for_client(**instance));
  const std::vector<std::string> texts(IOV_MAX + 500, std::string(10, 'x'));
  const auto spans = spans_of(texts);
  // The pipe has room for all of them; one send takes the first IOV_MAX.
  EXPECT_EQ(write_gather(**instance, spans), std::size_t{IOV_MAX} * 10);
  EXPECT_EQ(read_text(**client, IOV_MAX * 10), std::string(IOV_MAX * 10, 'x'));
  // Nothing offered, nothing taken.
  EXPECT_EQ(write_gather(**instance, {}), 0u);
}

TEST_F(SimPipesTest, AGatheredWriteWaitingForRoomIsCancelledAndTheNextOneGoesOn) {
  using namespace asio::experimental::awaitable_operators;
  auto instance = create(spec(true));
  ASSERT_TRUE(instance);
  EXPECT_EQ(write_gather(**instance, {}).error(), kErrorPipeNotConnected);
  auto client = pipes_.open(kName);
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for_client(**instance));
  // The client reads nothing yet: the first write fills the pipe, the second waits for room.
  const std::vector<std::string> texts(100, std::string(10000, 'y'));
  const auto spans = spans_of(texts);
  auto first = write_gather(**instance, spans);
  ASSERT_TRUE(first);
  ASSERT_LT(*first, 100u * 10000);
  auto woke = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await ((*instance)->write_gather(spans) || soon.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(woke, 1u);
  EXPECT_EQ(read_text(**client, *first), std::string(*first, 'y'));
  const std::string_view end = "end";
  const std::span<const char> last[] = {std::span<const char>(end.data(), end.size())};
  EXPECT_EQ(write_gather(**instance, last), 3u);
  EXPECT_EQ(read_text(**client, 3), "end");
  // Once the client has gone, a write finds the pipe closing.
  client->reset();
  PipeResult<std::size_t> written;
  while ((written = write_gather(**instance, last))) {
  }
  EXPECT_EQ(written.error(), kErrorPipeNoData);
}

// The lowest descriptor number this process has free: with the limit there, nothing new opens.
int lowest_free_descriptor() {
  int fd = 0;
  while (::fcntl(fd, F_GETFD) != -1) ++fd;
  return fd;
}

TEST_F(SimPipesTest, AnAcceptWithoutDescriptorsFailsWithItsCodeAndTheClientIsTakenLater) {
  // A client is served first, so that what runs while descriptors are out has run before:
  // the sanitizer build checks the type of a first virtual call with descriptors of its own.
  auto instance = create(spec(true));
  ASSERT_TRUE(instance);
  {
    auto first = pipes_.open(kName);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_for_client(**instance));
    ASSERT_TRUE((*instance)->client_process_id());
    (*instance)->close();
  }
  instance = create(spec(true));
  ASSERT_TRUE(instance);
  // The client's socket is made first; connecting it takes no descriptor of this process.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = unix_address(socket_file());
  ASSERT_TRUE(address);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int connected =
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  auto failed = wait_for_client(**instance);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kErrorTooManyOpenFiles);
  EXPECT_EQ(Error::os(failed.error()).message(), "The system cannot open the file. (os error 4)");
  // The connection waited in the queue and the same instance takes it now.
  EXPECT_TRUE(wait_for_client(**instance));
  EXPECT_TRUE((*instance)->client_process_id());
}

// The sim's own way to refuse: no socket file is left, and an audit list, which only a
// privileged server may set, is not converted either.
TEST_F(SimPipesTest, ADescriptorThatDoesNotConvertLeavesNoSocketFile) {
  const char* texts[] = {"D:(A;;GA;;;XX)", "D:(A;;QQ;;;AU)", "D:(A;;GA;;;S-1-5-x)", "nonsense",
                         "S:(AU;;GA;;;AU)"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto parsed = security::parse_sddl(text);
    ASSERT_FALSE(parsed);
    ASSERT_TRUE(parsed.error().os_code());
    EXPECT_EQ(create(spec(true, text)).error(), *parsed.error().os_code());
    EXPECT_FALSE(fs::exists(socket_file()));
  }
}

TEST_F(SimPipesTest, OnlyPlainNamesInThePipeNamespaceArePipes) {
  const char* names[] = {
      "pivane",         R"(\\.\pipe\)",       R"(\\.\pipe\a\b)",   R"(\\.\pipe\a/b)",
      R"(\\.\pipe\..)", R"(\\.\pipe\.locks)", R"(\\server\pipe\x)"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pipe_socket_path(sim_.root(), name).error(), kErrorPipeInvalidName);
    EXPECT_EQ(pipes_.open(name).error(), kErrorPipeInvalidName);
  }
  // Pipe names ignore case.
  EXPECT_EQ(pipe_socket_path(sim_.root(), R"(\\.\PIPE\Pivane-Test)").value(), socket_file());
  EXPECT_EQ(pipes_.open(kName).error(), kErrorPipeNotFound);
}

TEST(SimRealProcesses, AProcessOfOursOpensAndItsImageIsItsWindowsPathInsideTheRoot) {
  TempRoot sim(testing::sample_fixture());
  SimProcesses processes(sim.root());
  fs::create_directories(sim.c("Tools"));
  fs::copy_file(kHolder, sim.c("Tools/holder.exe"));
  ChildProcess inside(sim.c("Tools/holder.exe"), {kName},
                      {{"PIVANE_SIM_ROOT", sim.path().string()}});
  ASSERT_EQ(inside.read_line(), "ready");
  struct Case {
    std::uint32_t pid;
    std::expected<std::string, std::uint32_t> image;
  };
  const Case cases[] = {
      {static_cast<std::uint32_t>(inside.pid()), R"(C:\Tools\holder.exe)"},
      // The test itself runs from outside the root: it opens, but has no Windows image.
      {static_cast<std::uint32_t>(::getpid()), std::unexpected(kErrorAccessDenied)},
      // machine.json's processes come first.
      {4201288, R"(C:\Windows\System32\svchost.exe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto process = processes.open_process(c.pid, kProcessQueryLimitedInformation);
    ASSERT_TRUE(process);
    auto image = (*process)->query_full_image_name(0, 1024);
    if (c.image)
      EXPECT_EQ(image, text::to_utf16(*c.image));
    else
      EXPECT_EQ(image.error(), c.image.error());
  }
  EXPECT_EQ(processes.open_process(0x7ffffff0, kProcessQueryLimitedInformation).error(),
            kErrorProcessNotFound);
}

}  // namespace
}  // namespace pivane::platform::sim
