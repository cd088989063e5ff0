// A simulated PC with the service's files installed, and a program of the app's tests run in
// it as the app: its output lines read up to the one a test waits for.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/testing/child_process.hpp"
#include "service/tests/service_machine.hpp"

namespace pivane::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::testing::ChildProcess;

class ProbeMachine : public service::testing::ServiceMachine {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ServiceMachine::SetUp();
  }
  void TearDown() override {
    probe.reset();
    ServiceMachine::TearDown();
  }
  fs::path install(const fs::path& program, const std::string& relative) {
    const fs::path target = root / "drive_c" / relative;
    fs::create_directories(target.parent_path());
    // Copied beside it and renamed over it: a process of the earlier copy may still be ending,
    // and an executable that runs cannot be written to.
    const fs::path copy = target.string() + ".new";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::rename(copy, target);
    return target;
  }
  std::unique_ptr<ChildProcess> start(const fs::path& program, std::vector<std::string> args) {
    return std::make_unique<ChildProcess>(
        program, std::move(args),
        std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", root.string()}});
  }
  void start_service() {
    ASSERT_EQ(service("start").exit_code, 0);
    ASSERT_TRUE(wait_for_state(4));
  }
  // The probe's lines up to the first that satisfies `wanted`, which is answered; none when
  // it does not come in time (a deadline for a loaded machine, not a measure).
  template <class Wanted>
  std::optional<std::string> until(Wanted wanted) {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = probe->read_line();
      if (!line) return std::nullopt;
      seen.push_back(*line);
      if (wanted(*line)) return line;
    }
    return std::nullopt;
  }
  // The same, among the lines already read too: the threads of a probe keep no order.
  template <class Wanted>
  std::optional<std::string> seen_or_until(Wanted wanted) {
    for (const auto& l : seen)
      if (wanted(l)) return l;
    return until(wanted);
  }
  std::optional<std::string> until_line(const std::string& text) {
    return until([&](const std::string& l) { return l == text; });
  }
  std::optional<std::string> until_prefix(const std::string& text) {
    return until([&](const std::string& l) { return l.starts_with(text); });
  }
  std::string transcript() {
    std::string out;
    for (const auto& l : seen) out += l.substr(0, 300) + "\n";
    return out;
  }

  std::unique_ptr<ChildProcess> probe;
  std::vector<std::string> seen;
};

}  // namespace pivane::core::testing
