/*
 * Checks mutexes made through create_mutex against the kernel's rules: whether the name already
 * existed, which thread owns the mutex, what closing its handle does and how a refused name is
 * reported. Two tests also open the mutex directly with OpenMutexW, to see its state from outside.
 * Their waits run on other threads because a mutex belongs to a thread, and its owner's own wait
 * would succeed at once.
 */
#include "platform/win32/win32_named_objects.hpp"

#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// A name no other run or program holds.
std::string unique_name(std::string_view what) {
  return fmt::format("Pivane-Test-{}-{}-{}", what, GetCurrentProcessId(), GetTickCount64());
}

TEST(Win32NamedObjects, ASecondCreatorSeesTheFirstUntilAllHandlesClose) {
  Win32NamedObjects objects;
  const std::string name = unique_name("instance");
  auto first = objects.create_mutex(name, true);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE((*first)->already_existed());

  // Another thread stands in for the second instance; the same thread would own it anyway.
  std::thread([&] {
    auto second = objects.create_mutex(name, true);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE((*second)->already_existed());
  }).join();

  // The second handle closed when the thread's lambda returned, so this drops the last one and the
  // name goes with it.
  first->reset();
  auto again = objects.create_mutex(name, false);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_FALSE((*again)->already_existed());
}

TEST(Win32NamedObjects, ClosingAnOwnedMutexReleasesItRatherThanAbandoningIt) {
  Win32NamedObjects objects;
  const std::string name = unique_name("owned");
  auto owned = objects.create_mutex(name, true);
  ASSERT_TRUE(owned) << owned.error().chain();

  UniqueHandle other(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide(name).c_str()));
  ASSERT_TRUE(other);
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(other.get(), 0), WAIT_TIMEOUT); }).join();
  owned->reset();
  std::thread([&] {
    // Closing a handle does not give up ownership by itself. Without a release this wait would
    // time out, since the owning thread is still running.
    EXPECT_EQ(WaitForSingleObject(other.get(), 0), WAIT_OBJECT_0);
    ReleaseMutex(other.get());
  }).join();
}

TEST(Win32NamedObjects, AMutexNotAskedToBeOwnedIsFree) {
  Win32NamedObjects objects;
  const std::string name = unique_name("free");
  auto mutex = objects.create_mutex(name, false);
  ASSERT_TRUE(mutex) << mutex.error().chain();
  UniqueHandle other(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide(name).c_str()));
  ASSERT_TRUE(other);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(other.get(), 0), WAIT_OBJECT_0);
    ReleaseMutex(other.get());
  }).join();
}

TEST(Win32NamedObjects, ANameTheSystemRefusesIsAnOsError) {
  // A backslash may only follow a namespace prefix the system knows, so this name is refused.
  auto mutex = Win32NamedObjects().create_mutex("NoSuchNamespace\\" + unique_name("bad"), false);
  ASSERT_FALSE(mutex);
  EXPECT_TRUE(mutex.error().os_code()) << mutex.error().chain();
  EXPECT_NE(mutex.error().os_code(), 0u);
}

}  // namespace
}  // namespace pivane::platform::w32
