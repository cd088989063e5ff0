#include "platform/sim/sim_threads.hpp"

#include <pthread.h>

#include <algorithm>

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

int SimThreads::apartments_entered() { return t_apartments; }

}  // namespace pivane::platform::sim
