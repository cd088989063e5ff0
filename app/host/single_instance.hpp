// One app per session: the first instance holds a named mutex; a later one hands over to it
// (shows its window) and ends.
#pragma once

#include <memory>
#include <string_view>

#include "platform/named_objects.hpp"
#include "platform/user_interface.hpp"

namespace pivane::host {

inline constexpr std::string_view kMutexName = "PivaneAppSingleInstance";

struct SingleInstance {
  // False when another instance runs: this one is to end.
  bool first = true;
  // Held for as long as the app runs; none when the mutex could not be made (the app runs
  // anyway).
  std::unique_ptr<platform::MutexHandle> guard;
};

// Takes the mutex. When another instance holds it, posts the show message to that one's
// window of `main_class`, except for the sign-in start (`startup`), which only ends.
SingleInstance claim_single_instance(platform::NamedObjects& named_objects,
                                     platform::UserInterface& ui, std::string_view main_class,
                                     bool startup);

}  // namespace pivane::host
