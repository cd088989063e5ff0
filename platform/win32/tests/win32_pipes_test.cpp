#include "platform/win32/win32_pipes.hpp"

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "platform/win32/win32_base.hpp"

// After <windows.h>.
#include <sddl.h>

namespace pivane::platform::w32 {
namespace {

namespace asio = boost::asio;

// The service's own access list.
constexpr const char* kServiceDescriptor = "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)";

// The SID of the user this test runs as, in its string form.
std::string own_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return {};
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// The service's list with the test's own user let in fully, so that the test may create
// further instances as the service (the system account) does.
std::string test_descriptor() {
  static const std::string text =
      fmt::format("D:(A;;GA;;;SY)(A;;GA;;;{})(A;;0x12019b;;;AU)", own_sid());
  return text;
}

// A name of this process and test alone.
std::string fresh_name() {
  static std::atomic<int> next = 0;
  return fmt::format(R"(\\.\pipe\pivane-test-{}-{})", GetCurrentProcessId(), next++);
}

// A process of its own that opens the pipe and copies what it reads to the test.
class TypingChild {
 public:
  explicit TypingChild(const std::string& pipe) {
    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) return;
    output_.reset(read);
    UniqueHandle child_out(write);
    SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_out.get();
    startup.hStdInput = nullptr;
    std::wstring command = L"cmd.exe /c type " + wide(pipe);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
      return;
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    pid_ = info.dwProcessId;
  }
  ~TypingChild() {
    if (process_) {
      if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT)
        TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
  }
  std::uint32_t pid() const { return pid_; }
  // Everything the child wrote, once it has ended.
  std::string output() {
    std::string out;
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(output_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
      out.append(buffer, n);
    return out;
  }
  DWORD exit_code() {
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  UniqueHandle output_;
  UniqueHandle process_;
  std::uint32_t pid_ = 0;
};

class Win32PipesTest : public ::testing::Test {
 protected:
  ~Win32PipesTest() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }

  PipeInstanceSpec settings(bool first, std::string descriptor = test_descriptor()) const {
    return {.name = name_,
            .open_mode =
                kPipeAccessDuplex | kFileFlagOverlapped | (first ? kFileFlagFirstPipeInstance : 0),
            .security_descriptor = std::move(descriptor)};
  }
  PipeResult<std::unique_ptr<PipeInstance>> create(const PipeInstanceSpec& s) {
    return pipes_.create_instance(io_.get_executor(), s);
  }
  std::unique_ptr<PipeInstance> create_first() { return std::move(create(settings(true)).value()); }
  std::unique_ptr<PipeClient> open() { return std::move(pipes_.open(name_).value()); }
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }
  // Runs `work` and cancels it once it has gone as far as it can without waiting: one thread
  // runs the io_context, so by the time a post comes back `work` has made its first wait.
  template <class T>
  T run_cancelled(asio::awaitable<T> work) {
    return run([&]() -> asio::awaitable<T> {
      const auto executor = co_await asio::this_coro::executor;
      asio::cancellation_signal signal;
      std::optional<T> result;
      std::exception_ptr thrown;
      asio::steady_timer done(executor, std::chrono::steady_clock::time_point::max());
      asio::co_spawn(executor, std::move(work),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T r) {
                       thrown = e;
                       result = std::move(r);
                       done.cancel();
                     }));
      co_await asio::post(executor, asio::use_awaitable);
      signal.emit(asio::cancellation_type::terminal);
      while (!result) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (thrown) std::rethrow_exception(thrown);
      co_return std::move(*result);
    }());
  }
  PipeResult<void> wait_for_client(PipeInstance& instance) {
    return run(instance.wait_for_client());
  }
  PipeResult<std::size_t> write(PipeInstance& instance, std::string_view text) {
    return run(instance.write(std::span<const char>(text.data(), text.size())));
  }
  static std::string read_text(PipeClient& client, std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      auto n = client.read(std::span<char>(buffer, std::min(sizeof buffer, size - out.size())));
      if (!n) break;
      out.append(buffer, *n);
    }
    return out;
  }
  static std::vector<std::span<const char>> spans_of(const std::vector<std::string>& texts) {
    std::vector<std::span<const char>> out;
    for (const auto& t : texts) out.emplace_back(t.data(), t.size());
    return out;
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

  const std::string name_ = fresh_name();
  Win32Pipes pipes_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Refusing a taken name to the first-instance flag, and the access checks on opens and on
// further instances, are the system's own; they are tested where a real Windows runs them.
TEST_F(Win32PipesTest, FurtherInstancesShareTheNameWhichGoesWithTheLastOne) {
  {
    auto first = create(settings(true));
    ASSERT_TRUE(first);
    auto second = create(settings(false));
    ASSERT_TRUE(second);
    (*first)->close();
    // The second instance still holds the name and takes a client.
    auto client = pipes_.open(name_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(wait_for_client(**second));
  }
  EXPECT_EQ(pipes_.open(name_).error(), kErrorPipeNotFound);
  EXPECT_TRUE(create(settings(true)));
}

TEST_F(Win32PipesTest, BeyondItsInstanceLimitANameIsBusyForServersAndClients) {
  PipeInstanceSpec two = settings(true);
  two.max_instances = 2;
  // A client kept out waits only this long for an instance.
  two.default_timeout_ms = 1;
  auto first = create(two);
  ASSERT_TRUE(first);
  two.open_mode &= ~kFileFlagFirstPipeInstance;
  auto second = create(two);
  ASSERT_TRUE(second);
  EXPECT_EQ(create(two).error(), kErrorPipeBusy);
  auto a = open();
  auto b = open();
  ASSERT_TRUE(wait_for_client(**first));
  ASSERT_TRUE(wait_for_client(**second));
  EXPECT_EQ(pipes_.open(name_).error(), kErrorPipeBusy);
  // A closed instance makes room for a new one, which takes the next client.
  (*first)->close();
  auto third = create(two);
  ASSERT_TRUE(third);
  auto c = pipes_.open(name_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(wait_for_client(**third));
  ASSERT_EQ(write(**third, "third\n"), 6u);
  EXPECT_EQ(read_text(**c, 6), "third\n");
}

TEST_F(Win32PipesTest, TheClientsProcessIdIsTheOneTheSystemRecorded) {
  auto instance = create_first();
  EXPECT_EQ(instance->client_process_id().error(), kErrorPipeNotConnected);
  TypingChild child(name_);
  ASSERT_NE(child.pid(), 0u);
  ASSERT_TRUE(wait_for_client(*instance));
  EXPECT_EQ(instance->client_process_id(), child.pid());
  ASSERT_EQ(write(*instance, "one line\r\n"), 10u);
  // The end of the stream ends the child.
  instance->close();
  EXPECT_EQ(child.output(), "one line\r\n");
  EXPECT_EQ(child.exit_code(), 0u);
}

TEST_F(Win32PipesTest, BothEndsOfOneProcessNameItAndAWriteToAGoneClientFindsThePipeClosing) {
  auto instance = create_first();
  auto client = open();
  ASSERT_TRUE(wait_for_client(*instance));
  EXPECT_EQ(instance->client_process_id(), GetCurrentProcessId());
  EXPECT_EQ(client->server_process_id(), GetCurrentProcessId());
  client.reset();
  EXPECT_EQ(write(*instance, "more\n").error(), kErrorPipeNoData);
  const std::string_view more = "more\n";
  const std::span<const char> buffers[] = {std::span<const char>(more.data(), more.size())};
  EXPECT_EQ(run(instance->write_gather(buffers)).error(), kErrorPipeNoData);
}

TEST_F(Win32PipesTest, AnInstanceWithoutAClientAnswersNotConnected) {
  auto instance = create_first();
  const std::string_view text = "x";
  const std::span<const char> buffers[] = {std::span<const char>(text.data(), text.size())};
  EXPECT_EQ(instance->client_process_id().error(), kErrorPipeNotConnected);
  EXPECT_EQ(write(*instance, text).error(), kErrorPipeNotConnected);
  EXPECT_EQ(run(instance->write_gather(buffers)).error(), kErrorPipeNotConnected);
  EXPECT_EQ(run(instance->wait_for_disconnect()).error(), kErrorPipeNotConnected);
  // Nor does a closed one take clients any more.
  instance->close();
  EXPECT_EQ(wait_for_client(*instance).error(), kErrorPipeNotConnected);
}

TEST_F(Win32PipesTest, AGatheredWriteTakesAPrefixOfItsBuffersJoinedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases;
  {
    Case many{"many buffers, empty ones among them", {}};
    for (std::size_t i = 0; i < 3000; ++i)
      many.texts.emplace_back(i * 7 % 301, static_cast<char>('a' + i % 26));
    cases.push_back(std::move(many));
    Case one_large{"one buffer larger than a call takes", {}};
    one_large.texts.emplace_back(3 * kPipeGatherBytes + 17, 'q');
    one_large.texts.emplace_back("tail");
    cases.push_back(std::move(one_large));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = create_first();
    auto client = open();
    ASSERT_TRUE(wait_for_client(*instance));
    std::string joined;
    for (const auto& t : c.texts) joined += t;
    std::string read;
    std::thread reader([&] { read = read_text(*client, joined.size()); });
    auto spans = spans_of(c.texts);
    std::span<std::span<const char>> rest(spans);
    std::size_t at_the_bound = 0;
    while (!rest.empty()) {
      std::size_t left = 0;
      for (const auto& buffer : rest) left += buffer.size();
      auto n = run(instance->write_gather(rest));
      ASSERT_TRUE(n) << n.error();
      ASSERT_GT(*n, 0u);
      ASSERT_LE(*n, std::min(left, kPipeGatherBytes));
      if (*n == kPipeGatherBytes) ++at_the_bound;
      drop(rest, *n);
    }
    reader.join();
    EXPECT_EQ(read, joined);
    EXPECT_GE(at_the_bound, 3u);
    // Nothing offered, nothing taken.
    EXPECT_EQ(run(instance->write_gather({})), 0u);
  }
}

// The client reads nothing, so a write larger than the pipe holds waits for room.
TEST_F(Win32PipesTest, AGatheredWriteWaitingForRoomIsCancelledAndTheNextOneFollowsWhatItTook) {
  PipeInstanceSpec small = settings(true);
  small.out_buffer_size = 4096;
  auto instance = std::move(create(small).value());
  auto client = open();
  ASSERT_TRUE(wait_for_client(*instance));
  std::vector<std::string> texts;
  std::string joined;
  for (int i = 0; i < 64; ++i) {
    texts.emplace_back(1000, static_cast<char>('a' + i % 26));
    joined += texts.back();
  }
  const auto spans = spans_of(texts);
  auto cut = run_cancelled(instance->write_gather(spans));
  std::size_t taken = 0;
  if (cut)
    taken = *cut;
  else
    EXPECT_EQ(cut.error(), kErrorOperationAborted);
  ASSERT_LT(taken, joined.size());
  const std::string_view end = "end";
  ASSERT_EQ(write(*instance, end), 3u);
  EXPECT_EQ(read_text(*client, taken + 3), joined.substr(0, taken) + "end");
}

TEST_F(Win32PipesTest, ACancelEndsAReadBlockedOnAnotherThreadAndEveryLaterCall) {
  auto instance = create_first();
  auto client = open();
  ASSERT_TRUE(wait_for_client(*instance));
  // The server stays connected and silent: only the cancel can end the read, whether it
  // comes before the read waits or after.
  std::promise<PipeResult<std::size_t>> read;
  std::thread reader([&] {
    char buffer[16];
    read.set_value(client->read(buffer));
  });
  client->cancel();
  EXPECT_EQ(read.get_future().get().error(), kErrorOperationAborted);
  reader.join();
  char buffer[16];
  EXPECT_EQ(client->read(buffer).error(), kErrorOperationAborted);
  EXPECT_EQ(client->write(std::string_view("x")).error(), kErrorOperationAborted);
}

TEST_F(Win32PipesTest, BytesAClientLeavesUnreadDoNotEndTheWaitForItToGo) {
  auto instance = create_first();
  auto client = open();
  ASSERT_TRUE(wait_for_client(*instance));
  EXPECT_EQ(client->write(std::string_view("hello")), 5u);
  // Bytes left unread do not end the wait for the client to go.
  using namespace asio::experimental::awaitable_operators;
  auto woke = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
    auto r = co_await (instance->wait_for_disconnect() || now.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(woke, 1u);
}

TEST_F(Win32PipesTest, InstancesShareTheNameAndEachTakesOneClient) {
  std::vector<std::unique_ptr<PipeInstance>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(std::move(create(settings(i == 0)).value()));
  std::vector<std::unique_ptr<PipeClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(open());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_for_client(*instances[i]));
    EXPECT_EQ(instances[i]->client_process_id(), GetCurrentProcessId());
    ASSERT_EQ(write(*instances[i], fmt::format("instance {}\n", i)), 11u);
  }
  std::set<std::string> heard;
  std::vector<std::string> lines;
  for (auto& c : clients) lines.push_back(read_text(*c, 11));
  heard.insert(lines.begin(), lines.end());
  EXPECT_EQ(heard, (std::set<std::string>{"instance 0\n", "instance 1\n", "instance 2\n"}));
  // A closed instance ends its client's stream after what it wrote last; the others stay.
  ASSERT_EQ(write(*instances[0], "!"), 1u);
  instances[0]->close();
  instances.erase(instances.begin());
  for (auto& i : instances) ASSERT_EQ(write(*i, "?"), 1u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const bool closed = lines[i] == "instance 0\n";
    EXPECT_EQ(read_text(*clients[i], 1), closed ? "!" : "?");
    if (!closed) continue;
    char byte = 0;
    EXPECT_EQ(clients[i]->read(std::span<char>(&byte, 1)).error(), kErrorPipeBrokenPipe);
  }
}

TEST_F(Win32PipesTest, AWaitForAClientIsCancelledAndTheInstanceStillServes) {
  using namespace asio::experimental::awaitable_operators;
  auto instance = create_first();
  auto woke = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
    auto r = co_await (instance->wait_for_client() || now.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(woke, 1u);
  EXPECT_EQ(instance->client_process_id().error(), kErrorPipeNotConnected);
  // This time the wait is under way before the client comes.
  auto connected = asio::co_spawn(io_, instance->wait_for_client(), asio::use_future);
  auto client = open();
  EXPECT_TRUE(connected.get());
  EXPECT_EQ(instance->client_process_id(), GetCurrentProcessId());
}

// How a client leaves, or stays, while the server waits for it to go.
TEST_F(Win32PipesTest, AWaitForDisconnectEndsOnceTheClientHasGoneAndOnlyThen) {
  struct Case {
    const char* name;
    std::size_t unread;  // bytes the client writes into the pipe first
    bool leave_before_the_wait;
  };
  const Case cases[] = {
      {"left before the wait", 0, true},
      {"leaves during the wait", 0, false},
      {"leaves bytes unread, then goes", 3000, false},
      {"left with bytes unread before the wait", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = create_first();
    auto client = open();
    ASSERT_TRUE(wait_for_client(*instance));
    if (c.unread > 0) {
      const std::string bytes(c.unread, 'x');
      ASSERT_EQ(client->write(bytes), c.unread);
    }
    if (c.leave_before_the_wait) {
      client.reset();
      EXPECT_EQ(run(instance->wait_for_disconnect()).error(), kErrorPipeBrokenPipe);
      continue;
    }
    auto gone = asio::co_spawn(io_, instance->wait_for_disconnect(), asio::use_future);
    // A line the client reads proves the server side runs; the wait goes on meanwhile.
    ASSERT_EQ(write(*instance, "still here\n"), 11u);
    EXPECT_EQ(read_text(*client, 11), "still here\n");
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    client.reset();
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(gone.get().error(), kErrorPipeBrokenPipe);
  }
}

TEST_F(Win32PipesTest, AWaitForDisconnectIsCancelledAndTheNextOneStillSeesTheClientGo) {
  using namespace asio::experimental::awaitable_operators;
  auto instance = create_first();
  auto client = open();
  ASSERT_TRUE(wait_for_client(*instance));
  auto woke = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
    auto r = co_await (instance->wait_for_disconnect() || now.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(woke, 1u);
  // The cancelled wait took nothing from the pipe: the client still hears the server.
  ASSERT_EQ(write(*instance, "ok"), 2u);
  EXPECT_EQ(read_text(*client, 2), "ok");
  client.reset();
  EXPECT_EQ(run(instance->wait_for_disconnect()).error(), kErrorPipeBrokenPipe);
}

// The client's bytes end the wait's first look, so the cancel meets either that look or the
// wait that follows it; both end with the cancel's code, never with an exception.
TEST_F(Win32PipesTest, AWaitCancelledWhileTheClientsBytesWaitUnreadEndsWithItsCode) {
  auto instance = create_first();
  auto client = open();
  ASSERT_TRUE(wait_for_client(*instance));
  ASSERT_EQ(client->write(std::string_view("hello")), 5u);
  EXPECT_EQ(run_cancelled(instance->wait_for_disconnect()).error(), kErrorOperationAborted);
  client.reset();
  EXPECT_EQ(run(instance->wait_for_disconnect()).error(), kErrorPipeBrokenPipe);
}

TEST_F(Win32PipesTest, ADescriptorThatDoesNotConvertIsTheConversionsError) {
  const char* texts[] = {"D:(A;;GA;;;XX)", "D:(A;;QQ;;;AU)", "D:(A;;GA;;;S-1-5-x)", "nonsense",
                         "D:(A;;GA;;;SY"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto created = create(settings(true, text));
    ASSERT_FALSE(created);
    const PipeCode code = created.error();
    EXPECT_TRUE((code >= kErrorDescriptorFirst && code <= kErrorDescriptorLast) || code == 87u)
        << code;
    EXPECT_EQ(pipes_.open(name_).error(), kErrorPipeNotFound);
  }
  // The service's own list converts.
  EXPECT_TRUE(create(settings(true, kServiceDescriptor)));
}

TEST_F(Win32PipesTest, OnlyNamesInTheLocalPipeNamespaceArePipes) {
  const char* names[] = {"pivane", R"(\\.\pipe\)", R"(C:\pivane-test)", R"(\\server\pipe\x)",
                         R"(\\.\pip\x)"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_local_pipe_name(name));
    EXPECT_EQ(pipes_.open(name).error(), kErrorPipeInvalidName);
    PipeInstanceSpec s = settings(true);
    s.name = name;
    EXPECT_EQ(create(s).error(), kErrorPipeInvalidName);
  }
  // Pipe names ignore case.
  auto instance = create_first();
  std::string upper = name_;
  upper.replace(0, 9, R"(\\.\PIPE\)");
  EXPECT_TRUE(is_local_pipe_name(upper));
  EXPECT_TRUE(pipes_.open(upper));
}

}  // namespace
}  // namespace pivane::platform::w32
