// The sample PC with an app controller that is built but not started, the update context and
// Windows version the page's messages reach beside it, and a conversation helper: each text
// goes through dispatch_page_message as the host would hand it over.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/command/dispatcher.hpp"
#include "app/core/tests/controller_machine.hpp"
#include "app/updates/download_state.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/provision.hpp"

namespace pivane::command::testing {

namespace fs = std::filesystem;

}  // namespace pivane::command::testing

namespace pivane::command::effect {
inline void PrintTo(const Reply& r, std::ostream* os) { *os << "Reply " << r.text; }
inline void PrintTo(const ReplyAndRefreshRules& r, std::ostream* os) {
  *os << "ReplyAndRefreshRules " << r.text;
}
}  // namespace pivane::command::effect

namespace pivane::command::testing {

// The reply text an effect posts, if any.
inline std::optional<std::string> reply_text(const PageEffect& effect) {
  if (const auto* r = std::get_if<effect::Reply>(&effect)) return r->text;
  if (const auto* r = std::get_if<effect::ReplyAndRefreshRules>(&effect)) return r->text;
  return std::nullopt;
}

class DispatchMachine : public core::testing::ControllerMachine {
 protected:
  // The machine's ports as the installed app has them, with its own program path.
  core::AppPorts app_ports(platform::Registry& registry) {
    auto p = ports();
    return {p.files,
            p.environment,
            p.clock,
            p.steady_clock,
            registry,
            p.ip_helper,
            p.services,
            p.shell,
            p.security,
            p.pipes,
            p.processes,
            p.threads,
            std::string(platform::sim::kAppImage)};
  }

  void SetUp() override {
    ControllerMachine::SetUp();
    fs::create_directories(data());
  }

  PageEffect send(std::string_view text) { return dispatch_page_message(services, text); }

  fs::path data() { return sim.c("ProgramData/Pivane"); }
  fs::path data(const std::string& name) { return data() / name; }
  std::string file(const std::string& name) {
    std::ifstream in(data(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& name, std::string_view text) {
    std::ofstream(data(name), std::ios::binary) << text;
  }
  json::Json file_json(const std::string& name) { return json::Json::parse(file(name)); }

  platform::curl::CurlHttpsClient https;
  updates::DownloadState downloads{*platform().steady_clock};
  updates::UpdateContext updates{
      .https = https,
      .files = *platform().files,
      .env = *platform().environment,
      .clock = *platform().clock,
      .steady_clock = *platform().steady_clock,
      .versions = *platform().versions,
      .program_path = platform().program_path,
      .endpoints = {.download_host = std::string(endpoints::kDefaultDownloadHost),
                    .website_host = std::string(endpoints::kDefaultWebsiteHost)},
      .downloads = downloads};
  // The controller the page talks to; it hides the base's one, which has no program path.
  core::AppController app{app_ports(*platform().registry), {packages, exe_facts, folders, icons}};
  PageServices services{app, updates, *platform().os_version};
};

}  // namespace pivane::command::testing
