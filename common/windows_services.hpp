// Windows services as the system needs to know them: the program file each runs, and what
// tells its traffic apart from other services' (its own SID, its own process, or nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/service_control.hpp"

namespace pivane::windows_services {

struct OwnSid {
  bool operator==(const OwnSid&) const = default;
};
struct OwnProcess {
  std::string program_path;
  bool operator==(const OwnProcess&) const = default;
};
struct Indistinguishable {
  bool operator==(const Indistinguishable&) const = default;
};
using ServiceIdentity = std::variant<OwnSid, OwnProcess, Indistinguishable>;

struct ServiceConfig {
  std::optional<std::string> program_path;
  ServiceIdentity identity = Indistinguishable{};
  bool operator==(const ServiceConfig&) const = default;
};

struct ServiceEntry {
  std::string name;
  std::string display_name;
  std::vector<std::string> shares_program_with;
  std::optional<std::string> program_path;
  ServiceIdentity identity = Indistinguishable{};
  bool running = false;
  bool operator==(const ServiceEntry&) const = default;
};

struct NotFound {
  bool operator==(const NotFound&) const = default;
};
using ServiceLookup = std::variant<ServiceConfig, NotFound>;

// Trimmed, "\" as "/", ASCII letters lower-cased.
std::string normalise_path_key(std::string_view path);
// %NAME% replaced by the variable's value; unknown names stay as written.
std::string expand_environment_strings(std::string_view text, const platform::Environment& env);
// The program file of a service's raw image path: the quoted text, else the text up to the
// first ".exe" that ends a word (so C:\Tools.exe.d\svc.exe stays whole), else the first word;
// environment variables expanded. None when nothing is left.
std::optional<std::string> program_path_of_image_path(std::string_view image_path,
                                                      const platform::Environment& env);

ServiceConfig query_service_config(platform::ScManager& manager, std::string_view name,
                                   const platform::Environment& env);
[[nodiscard]] Result<std::vector<ServiceEntry>> enumerate_services(
    platform::ServiceControl& scm, const platform::Environment& env);
[[nodiscard]] Result<ServiceLookup> open_service_for_query(platform::ServiceControl& scm,
                                                           std::string_view name,
                                                           const platform::Environment& env);
[[nodiscard]] Result<std::vector<std::uint8_t>> lookup_service_sid(platform::Accounts& accounts,
                                                                   std::string_view name);
// "S-1-5-80-..." from SID bytes.
[[nodiscard]] Result<std::string> format_service_sid(const std::vector<std::uint8_t>& sid);

}  // namespace pivane::windows_services
