#include "platform/win32/win32_pipes.hpp"

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/tests/contract/pipes_contract.hpp"
#include "platform/win32/win32_base.hpp"

// After <windows.h>.
#include <sddl.h>

namespace pivane::platform::w32 {
namespace {

namespace asio = boost::asio;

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

// Refusing a taken name to the first-instance flag, and the access checks on opens and on
// further instances, are the system's own; they are tested where a real Windows runs them.
class Win32PipesHarness {
 public:
  static constexpr std::chrono::seconds kDisconnectBound{10};
  static constexpr bool kBusyNameTurnsClientsAway = true;

  Pipes& pipes() { return pipes_; }
  std::string name() const { return name_; }
  std::string descriptor() const { return test_descriptor(); }
  std::uint32_t own_pid() const { return GetCurrentProcessId(); }
  // The system converts the text; which of its codes a fault gets is its own business.
  std::optional<PipeCode> descriptor_code(const char*) const { return std::nullopt; }

 private:
  const std::string name_ = fresh_name();
  Win32Pipes pipes_;
};

// The adapter's own cases, on the fixture of the shared ones.
class Win32PipesTest : public contract::PipesContract<Win32PipesHarness> {
 protected:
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
};

TEST_F(Win32PipesTest, TheClientsProcessIdIsTheOneTheSystemRecorded) {
  auto instance = create_first();
  EXPECT_EQ(instance->client_process_id().error(), kErrorPipeNotConnected);
  TypingChild child(harness.name());
  ASSERT_NE(child.pid(), 0u);
  ASSERT_TRUE(wait_for_client(*instance));
  EXPECT_EQ(instance->client_process_id(), child.pid());
  ASSERT_EQ(write(*instance, "one line\r\n"), 10u);
  // The end of the stream ends the child.
  instance->close();
  EXPECT_EQ(child.output(), "one line\r\n");
  EXPECT_EQ(child.exit_code(), 0u);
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

TEST(Win32PipesNames, OnlyNamesInTheLocalPipeNamespaceAreRecognisedIgnoringCase) {
  const char* names[] = {"pivane", R"(\\.\pipe\)", R"(C:\pivane-test)", R"(\\server\pipe\x)",
                         R"(\\.\pip\x)"};
  for (const char* name : names) EXPECT_FALSE(is_local_pipe_name(name)) << name;
  std::string upper = fresh_name();
  upper.replace(0, 9, R"(\\.\PIPE\)");
  EXPECT_TRUE(is_local_pipe_name(upper));
}

}  // namespace
}  // namespace pivane::platform::w32

namespace pivane::platform::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32Pipes, PipesContract, w32::Win32PipesHarness);
}  // namespace pivane::platform::contract
