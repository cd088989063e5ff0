// A server of one pipe in a process of its own, for the pipe tests: creates the first
// instance of the name given, says "ready" (or "error <code>"), writes "held" to a client
// that connects, and holds the name until its standard input closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/sim/sim_pipes.hpp"

using namespace pivane::platform;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  const char* folder = std::getenv("PIVANE_SIM_ROOT");
  if (!folder || argc < 2) return 2;
  auto root = sim::SimRoot::open(folder);
  if (!root) return 2;
  sim::SimPipes pipes(*root);
  asio::io_context io;
  auto instance = pipes.create_instance(
      io.get_executor(),
      {.name = argv[1],
       .open_mode = kPipeAccessDuplex | kFileFlagOverlapped | kFileFlagFirstPipeInstance,
       .security_descriptor = "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)"});
  if (!instance) {
    std::printf("error %u\n", instance.error());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (!co_await (*instance)->wait_for_client()) co_return;
        static constexpr char kHeld[] = "held\n";
        (void)co_await (*instance)->write(std::span<const char>(kHeld, sizeof kHeld - 1));
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  while (std::fgetc(stdin) != EOF) {
  }
  io.stop();
  runner.join();
  return 0;
}
