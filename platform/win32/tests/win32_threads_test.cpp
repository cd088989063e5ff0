#include "platform/win32/win32_threads.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace pivane::platform::w32 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs its checks on a thread of its own, which ends with them, so no name or
// apartment is left on the test runner's thread.
template <class F>
void on_new_thread(F f) {
  std::thread(f).join();
}

TEST(Win32Threads, ANameReadsBackOnItsThreadOnly) {
  on_new_thread([] {
    Win32Threads threads;
    EXPECT_EQ(threads.current_name(), "");
    threads.name_current("pivane worker Zoë");
    EXPECT_EQ(threads.current_name(), "pivane worker Zoë");
    on_new_thread([&] { EXPECT_EQ(threads.current_name(), ""); });
    threads.name_current("renamed");
    EXPECT_EQ(threads.current_name(), "renamed");
  });
}

TEST(Win32Threads, ApartmentsAnswerWithCoInitializeExsCodes) {
  on_new_thread([] {
    Win32Threads threads;
    EXPECT_EQ(threads.enter_apartment(Apartment::SingleThreaded), 0u);
    EXPECT_EQ(threads.enter_apartment(Apartment::SingleThreaded), 1u);
    EXPECT_EQ(threads.enter_apartment(Apartment::MultiThreaded),
              static_cast<std::uint32_t>(RPC_E_CHANGED_MODE));
    threads.leave_apartment();
    threads.leave_apartment();
  });
  on_new_thread([] {
    Win32Threads threads;
    EXPECT_EQ(threads.enter_apartment(Apartment::MultiThreaded), 0u);
    EXPECT_EQ(threads.enter_apartment(Apartment::MultiThreaded), 1u);
    threads.leave_apartment();
    threads.leave_apartment();
    // Left entirely, the thread may choose again.
    EXPECT_EQ(threads.enter_apartment(Apartment::SingleThreaded), 0u);
    threads.leave_apartment();
  });
}

std::string __attribute__((noinline)) backtrace_from_here(const Win32Threads& threads) {
  return threads.capture_backtrace();
}

TEST(Win32Threads, ABacktraceNamesOneFrameALineWithItsModule) {
  Win32Threads threads;
  const std::string trace = backtrace_from_here(threads);
  EXPECT_THAT(trace, StartsWith("0: "));
  EXPECT_THAT(trace, HasSubstr("\n1: "));
  EXPECT_THAT(trace, HasSubstr("\n2: "));
  // The test program's own frames and the system's thread start are all there.
  EXPECT_THAT(trace, HasSubstr(".exe"));
  EXPECT_THAT(trace, HasSubstr("kernel32.dll")) << trace;
  EXPECT_THAT(trace, HasSubstr("[0x"));
}

TEST(Win32Threads, ABacktraceWorksOnAThreadAboutToEnd) {
  std::string trace;
  on_new_thread([&] {
    Win32Threads threads;
    threads.name_current("ending");
    trace = threads.capture_backtrace();
  });
  EXPECT_THAT(trace, StartsWith("0: "));
  EXPECT_THAT(trace, HasSubstr("\n1: "));
}

}  // namespace
}  // namespace pivane::platform::w32
