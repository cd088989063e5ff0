// What only a real Windows checks: Wine neither refuses a taken name to the first-instance
// flag nor applies a pipe's access list to opens and further instances.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <span>
#include <thread>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_pipes.hpp"

namespace pivane::platform::w32 {
namespace {

namespace asio = boost::asio;

// Everyone may read and write, as the service's list lets users; nobody may make instances,
// and the owner (this test) has only what owners always have.
constexpr const char* kReadWriteOnly = "D:(A;;0x12019b;;;WD)";

std::string fresh_name() {
  static std::atomic<int> next = 0;
  return fmt::format(R"(\\.\pipe\pivane-wintest-{}-{})", GetCurrentProcessId(), next++);
}

class Win32PipesWindowsTest : public ::testing::Test {
 protected:
  ~Win32PipesWindowsTest() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  PipeResult<std::unique_ptr<PipeInstance>> create(bool first, const char* descriptor) {
    return pipes_.create_instance(io_.get_executor(),
                                  {.name = name_,
                                   .open_mode = kPipeAccessDuplex | kFileFlagOverlapped |
                                                (first ? kFileFlagFirstPipeInstance : 0),
                                   .security_descriptor = descriptor});
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }

  const std::string name_ = fresh_name();
  Win32Pipes pipes_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(Win32PipesWindowsTest, TheFirstInstanceFlagRefusesANameThatExists) {
  auto first = create(true, "D:(A;;GA;;;WD)");
  ASSERT_TRUE(first);
  auto again = create(true, "D:(A;;GA;;;WD)");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrorPipeAccessDenied);
  EXPECT_TRUE(create(false, "D:(A;;GA;;;WD)"));
}

TEST_F(Win32PipesWindowsTest, AClientThatMayReadAndWriteOpensThoughItMayNotServe) {
  auto instance = create(true, kReadWriteOnly);
  ASSERT_TRUE(instance);
  // Asking for all of writing includes the right to make instances, which the list keeps
  // back, so it is refused.
  HANDLE generic = CreateFileW(wide(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  UniqueHandle owned(generic);
  EXPECT_FALSE(owned);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  auto client = pipes_.open(name_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(run((*instance)->wait_for_client()));
  EXPECT_EQ((*client)->write(std::string_view("up")), 2u);
  const std::string_view down = "down";
  ASSERT_EQ(run((*instance)->write(std::span<const char>(down.data(), down.size()))), 4u);
  char buffer[4];
  EXPECT_EQ((*client)->read(buffer), 4u);
  // Nor may the test add an instance to the name.
  auto further = create(false, kReadWriteOnly);
  ASSERT_FALSE(further);
  EXPECT_EQ(further.error(), kErrorPipeAccessDenied);
}

TEST_F(Win32PipesWindowsTest, AListThatKeepsWritersOutRefusesTheClient) {
  struct Case {
    const char* descriptor;
  };
  const Case cases[] = {{"D:(A;;GR;;;WD)"}, {"D:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    auto instance = create(true, c.descriptor);
    ASSERT_TRUE(instance);
    auto client = pipes_.open(name_);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), kErrorPipeAccessDenied);
  }
}

}  // namespace
}  // namespace pivane::platform::w32
