// Runs the web view host on the real page in a fresh simulated machine, with a DevTools port
// open on loopback, for the page's browser test: prints "port N" once the page has loaded,
// then keeps the view's events flowing until its standard input closes.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/host/webview.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/sim_webview.hpp"

namespace {

using namespace pivane;

class FixedWindow final : public platform::ViewWindow {
 public:
  Result<platform::ViewBounds> client_rect() const override {
    return platform::ViewBounds{0, 0, 1100, 800};
  }
};

struct TempFolder {
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pivane-harness-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

int run() {
  TempFolder folder;
  std::filesystem::create_directories(folder.path / "drive_c");
  auto root = platform::sim::SimRoot::open(folder.path);
  if (!root) throw std::runtime_error(root.error().chain());
  ::setenv("LOCALAPPDATA", R"(C:\Users\Alex\AppData\Local)", 1);
  ::setenv("ProgramData", R"(C:\ProgramData)", 1);
  ::setenv(std::string(platform::sim::kDebugPortVariable).c_str(), "0", 1);
  ::unsetenv("DISPLAY");  // the same pictures on every machine

  platform::sim::ProcessEnvironment env;
  platform::sim::SimFiles files(*root);
  platform::sim::SimRegistry registry(root->registry_file());
  platform::sim::SimShell shell(*root);
  platform::sim::ChromiumRuntime runtime(*root, env);
  FixedWindow window;
  auto host = host::create_webview(
      {runtime, env, files, registry, shell, host::page_assets()}, window,
      [](std::string_view text) { std::cout << "message " << text << std::endl; });
  if (!host) {
    std::cerr << "Error: " << host.error().chain() << "\n";
    return 1;
  }
  // The browser names the port it picked in its profile folder.
  auto profile = root->map(R"(C:\Users\Alex\AppData\Local\Pivane\WebView2)");
  std::ifstream active(*profile / "DevToolsActivePort");
  int port = 0;
  if (!(active >> port)) {
    std::cerr << "Error: the browser named no DevTools port\n";
    return 1;
  }
  std::cout << "port " << port << std::endl;

  for (;;) {
    if (auto ran = host::pump_webview(**host, std::chrono::milliseconds(20)); !ran) {
      std::cerr << "Error: " << ran.error().chain() << "\n";
      return 1;
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char buffer[256];
      if (::read(0, buffer, sizeof buffer) <= 0) break;  // the test is done
    }
  }
  if (auto closed = host::close_webview(**host); !closed)
    std::cerr << "closing: " << closed.error().chain() << "\n";
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
