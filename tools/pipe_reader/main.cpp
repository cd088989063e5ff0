// pivane-pipe-reader: a pipe client that prints each line the server writes, as it comes.
// It stands in for the desktop app where the service only serves the app's own path.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "common/pipe_peer.hpp"
#include "platform/sim/sim_platform.hpp"
#include "tools/pipe_reader/mark.hpp"

using namespace pivane;

namespace {

int report(const std::string& text) {
  std::cerr << "pivane-pipe-reader: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pivane-pipe-reader: print the lines of a pipe of the simulated machine"};
  app.footer(tools::kPipeReaderMark);
  std::string name;
  long lines = -1;
  bool verify_server = false;
  std::size_t send = 0;
  app.add_option("pipe", name, "the pipe's name, \\\\.\\pipe\\NAME")->required();
  app.add_option("--lines", lines, "stop after this many lines");
  app.add_flag("--verify-server", verify_server,
               "refuse a server that is not pivane-service.exe of this program's folder");
  app.add_option("--send", send,
                 "write this many bytes into the pipe first (the service must never read them)");
  CLI11_PARSE(app, argc, argv);

  auto platform = platform::sim::open_platform_from_environment();
  if (!platform) return report(platform.error().chain());
  auto pipe = platform->pipes->open(name);
  if (!pipe)
    return report(fmt::format("cannot open {}: {}", name, Error::os(pipe.error()).message()));
  if (verify_server) {
    if (!platform->program_path)
      return report("this program does not run from inside the simulated machine");
    auto verified = pipe_peer::verify_pipe_server(**pipe, *platform->processes, *platform->files,
                                                  *platform->program_path);
    if (!verified) return report(verified.error().chain());
  }
  const std::string junk(send, 'x');
  for (std::string_view rest = junk; !rest.empty();) {
    auto n = (*pipe)->write(rest);
    if (!n)
      return report(fmt::format("cannot write to {}: {}", name, Error::os(n.error()).message()));
    rest.remove_prefix(*n);
  }
  std::string pending;
  char buffer[65536];
  while (lines != 0) {
    auto n = (*pipe)->read(buffer);
    if (!n) break;  // the server closed its end
    pending.append(buffer, *n);
    std::size_t start = 0;
    for (std::size_t nl; lines != 0 && (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::fwrite(pending.data() + start, 1, nl + 1 - start, stdout);
      std::fflush(stdout);
      if (lines > 0) --lines;
    }
    pending.erase(0, start);
  }
  return 0;
}
