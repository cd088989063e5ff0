#include "platform/sim/sim_console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;

// One console a process, as on Windows.
std::atomic<bool> g_allocated{false};

}  // namespace

std::filesystem::path console_file(const SimRoot& root, std::uint32_t pid) {
  return root.path() / "consoles" / fmt::format("{}.txt", pid);
}

Result<> SimConsole::allocate() {
  if (g_allocated.exchange(true)) return fail(Error::os(kErrorAccessDenied));
  const auto file = console_file(root_, static_cast<std::uint32_t>(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    g_allocated = false;
    return fail(Error::os(win32_from_errno(errno)));
  }
  // What was written before goes where it went; what follows goes to the console.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (::dup2(fd.get(), STDOUT_FILENO) < 0 || ::dup2(fd.get(), STDERR_FILENO) < 0) {
    g_allocated = false;
    return fail(Error::os(win32_from_errno(errno)));
  }
  return {};
}

}  // namespace pivane::platform::sim
