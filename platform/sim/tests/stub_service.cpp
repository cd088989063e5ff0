// A small service program for the sim manager's tests: reports running, waits for a stop
// control and reports stopped. With a "crash-once" file in the root it dies once, unreported;
// with a "linger" file it stays on after reporting stopped, and with a "hold-stop" file it stays
// in stop-pending, until a "release" file appears; with a "hang-control" file its handler does
// not answer a control until then.
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/sim/sim_services.hpp"

using namespace pivane::platform;

int main() {
  const char* folder = std::getenv("PIVANE_SIM_ROOT");
  if (!folder) return 2;
  auto root = sim::SimRoot::open(folder);
  if (!root) return 2;
  sim::SimServiceDispatcher dispatcher(*root);
  // Whatever name the manager started it under.
  const std::string name =
      std::getenv("PIVANE_SIM_SERVICE") ? std::getenv("PIVANE_SIM_SERVICE") : "Stub";
  auto ran = dispatcher.run(name, [&] {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    auto handle = dispatcher.register_handler(name, [&](std::uint32_t code) -> std::uint32_t {
      for (int i = 0; i < 6000 && std::filesystem::exists(root->path() / "hang-control") &&
                      !std::filesystem::exists(root->path() / "release");
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (code == kControlInterrogate) return 0;
      if (code != kControlStop && code != kControlShutdown) return kErrorCallNotImplemented;
      std::lock_guard lock(m);
      stop = true;
      cv.notify_all();
      return 0;
    });
    if (!handle) return;
    (void)(*handle)->set_status(
        {.current_state = kServiceRunning, .controls_accepted = kAcceptStop | kAcceptShutdown});
    const auto marker = root->path() / "crash-once";
    if (std::filesystem::exists(marker)) {
      std::filesystem::remove(marker);
      std::_Exit(3);
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop; });
    // A "slow-stop" file in the root keeps it in stop-pending for a while.
    if (std::filesystem::exists(root->path() / "slow-stop")) {
      (void)(*handle)->set_status(
          {.current_state = kServiceStopPending, .checkpoint = 1, .wait_hint_ms = 10000});
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    (void)(*handle)->set_status(
        {.current_state = kServiceStopPending, .checkpoint = 1, .wait_hint_ms = 10000});
    // A "hold-stop" file keeps it in stop-pending until a "release" file appears (at most 60 s).
    if (std::filesystem::exists(root->path() / "hold-stop")) {
      if (lock.owns_lock()) lock.unlock();
      for (int i = 0; i < 6000 && !std::filesystem::exists(root->path() / "release"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool linger = std::filesystem::exists(root->path() / "linger");
    (void)(*handle)->set_status({.current_state = kServiceStopped});
    // A process on its way out after its last report, as one that tidies up would be.
    for (int i = 0; linger && i < 3000 && !std::filesystem::exists(root->path() / "release"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  return ran ? 0 : 1;
}
