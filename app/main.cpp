// pivane: the desktop program. Its main thread is the UI thread: it owns the main window, the
// app controller and the web view host, runs the message loop, and carries out what the page
// asks for, handing anything slow to a named worker thread.
#include <iostream>

#include "app/host/program.hpp"
#include "platform/program.hpp"

int main(int argc, char** argv) {
  auto platform = pivane::platform::open_program_platform();
  if (!platform) {
    std::cerr << "Error: " << platform.error().chain() << "\n";
    return 1;
  }
  return pivane::host::run_program(*platform, pivane::platform::program_arguments(argc, argv),
                                   pivane::platform::open_https_client);
}
