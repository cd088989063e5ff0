// A pipe server in a process of its own, driven line by line from standard input, for the
// subscription tests: "accept" waits for the next client ("connected"), "send HEX" writes
// those bytes, "fill N HEX" writes one byte N times ("sent" after each), "close" drops the
// client while the name stays served. It says "ready" once it holds the name.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/sim/sim_platform.hpp"

using namespace pivane::platform;
namespace asio = boost::asio;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto platform = sim::open_platform_from_environment();
  if (!platform || argc < 2) return 2;
  Pipes& pipes = *platform->pipes;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto make = [&](bool first) {
    return pipes.create_instance(io.get_executor(),
                                 {.name = argv[1],
                                  .open_mode = kPipeAccessDuplex | kFileFlagOverlapped |
                                               (first ? kFileFlagFirstPipeInstance : 0),
                                  .security_descriptor = "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)"});
  };
  auto current = make(true);
  if (!current) {
    std::printf("error %u\n", current.error());
    return 1;
  }
  say("ready");
  auto run = [&](auto work) { return asio::co_spawn(io, std::move(work), asio::use_future).get(); };
  auto write = [&](const std::string& bytes) {
    return run([&]() -> asio::awaitable<bool> {
      for (std::size_t at = 0; at < bytes.size();) {
        auto n =
            co_await (*current)->write(std::span<const char>(bytes.data() + at, bytes.size() - at));
        if (!n) co_return false;
        at += *n;
      }
      co_return true;
    });
  };
  std::string command;
  while (std::cin >> command) {
    if (command == "accept") {
      const bool ok = run([&]() -> asio::awaitable<bool> {
        co_return bool(co_await (*current)->wait_for_client());
      });
      say(ok ? "connected" : "accept failed");
    } else if (command == "send" || command == "fill") {
      std::string bytes;
      if (command == "fill") {
        std::size_t count = 0;
        std::string hex;
        std::cin >> count >> hex;
        bytes.assign(count, from_hex(hex)[0]);
      } else {
        std::string hex;
        std::cin >> hex;
        bytes = from_hex(hex);
      }
      say(write(bytes) ? "sent" : "send failed");
    } else if (command == "close") {
      // The next instance is made first, so the name is never free for another server.
      auto next = make(false);
      (*current)->close();
      current = std::move(next);
      say(current ? "closed" : "error");
    }
  }
  current = std::unexpected(0u);
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
