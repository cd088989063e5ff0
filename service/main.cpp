// pivane-service: the Windows service and its command line.
#include <iostream>

#include "platform/program.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
  auto platform = pivane::platform::open_program_platform();
  if (!platform) {
    std::cerr << "pivane-service: " << platform.error().chain() << "\n";
    return 1;
  }
  return pivane::service::run_command_line(argc, argv, *platform);
}
