/*
 * Keeps a thread's full name and its apartment count in thread-local storage, so both belong to
 * the calling thread whichever SimThreads object is used, and need no lock. Backtraces are
 * numbered text lines, with C++ names demangled where the symbol has one.
 */
#include "platform/sim/sim_threads.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace pivane::platform::sim {
namespace {

thread_local std::string t_name;
thread_local int t_apartments = 0;

// "program(_ZN6pivane4host5panicE+0x1f) [0x...]" with the function's name demangled.
std::string readable_frame(const char* symbol) {
  std::string frame(symbol);
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  // A frame without a symbol, such as "program(+0x1f)", has nothing between the two marks and is
  // returned as it came.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // A plain C name such as main is not a valid mangled name, so the frame keeps its original text.
  if (status != 0 || !name) return frame;
  return frame.substr(0, open + 1) + name.get() + frame.substr(plus);
}

}  // namespace

void SimThreads::name_current(std::string_view name) {
  t_name = std::string(name);
  // pthread_setname_np refuses a longer name instead of shortening it, so the cut has to come
  // first.
  std::string host(name.substr(0, std::min<std::size_t>(name.size(), 15)));
  (void)::pthread_setname_np(::pthread_self(), host.c_str());
}

std::string SimThreads::current_name() const { return t_name; }

std::uint32_t SimThreads::enter_apartment(Apartment) {
  ++t_apartments;
  return 0;
}

void SimThreads::leave_apartment() {
  if (t_apartments > 0) --t_apartments;
}

std::string SimThreads::capture_backtrace() const {
  std::array<void*, 128> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  char** names = ::backtrace_symbols(frames.data(), count);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i);
    out += ": ";
    out += names ? readable_frame(names[i]) : "?";
  }
  // The strings share one allocation with the array, so this single call releases them all.
  std::free(names);
  return out;
}

int SimThreads::apartments_entered() { return t_apartments; }

std::string sim_thread_name() {
  if (!t_name.empty()) return t_name;
  return ::syscall(SYS_gettid) == ::getpid() ? std::string("main") : std::string();
}

}  // namespace pivane::platform::sim
