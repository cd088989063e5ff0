// Windows the Win32 user interface tests make: class names of their own and a procedure that
// records what it was sent.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/win32_user_interface.hpp"

namespace pivane::platform::w32::test_support {

// A class name no other test or run uses.
inline std::string unique_class(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++n);
}

struct Recorded {
  std::vector<WindowMessage> messages;
  bool saw(std::uint32_t message) const {
    for (const auto& m : messages)
      if (m.message == message) return true;
    return false;
  }
};

// Registers a class whose procedure records every message and otherwise answers as Windows
// would; its name.
inline std::string register_recording(Win32UserInterface& ui, Recorded& into) {
  std::string name = unique_class("PivaneTest");
  auto registered =
      ui.register_class({.name = name, .procedure = [&ui, &into](const WindowMessage& m) {
                           into.messages.push_back(m);
                           return ui.default_procedure(m);
                         }});
  EXPECT_TRUE(registered) << registered.error().chain();
  return name;
}

}  // namespace pivane::platform::w32::test_support
