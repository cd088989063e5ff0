#include "platform/sim/sim_threads.hpp"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace pivane::platform::sim {
namespace {

thread_local std::string t_name;
thread_local int t_apartments = 0;

}  // namespace

void SimThreads::name_current(std::string_view name) {
  t_name = std::string(name);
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
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

int SimThreads::apartments_entered() { return t_apartments; }

}  // namespace pivane::platform::sim
