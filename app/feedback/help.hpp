// The help page: where the documentation lives, the support address, the installed
// versions, and the documentation pages opened in the user's browser. Only the fixed pages
// below can be opened; the page names one by its wire name and never sends an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/feedback/request.hpp"
#include "app/updates/update_check.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/shell.hpp"

namespace pivane::feedback {

inline constexpr std::string_view kDefaultSupportEmail = "support@pivane.app";
inline constexpr std::string_view kBrowserNotOpened =
    "Pivane couldn't open your web browser. Copy the address and paste it into your browser.";

struct ComponentVersion {
  std::string component;  // "App", "Service", "Driver"
  std::string version;
  bool operator==(const ComponentVersion&) const = default;
};

struct HelpInfo {
  std::string docs_label;  // "<website host>/docs"
  std::string support_email;
  std::vector<ComponentVersion> versions;  // App, Service, Driver
  bool operator==(const HelpInfo&) const = default;
};

struct HelpLinkResult {
  bool opened = false;
  std::optional<std::string> message;  // none when opened
  std::string address;
  bool operator==(const HelpLinkResult&) const = default;
};

// The update context gives the website host and the versions (worked out once per process).
struct HelpContext {
  updates::UpdateContext& updates;
  platform::Shell& shell;
  std::string support_email = std::string(kDefaultSupportEmail);
};

HelpInfo help_info(HelpContext& context);

// The page of `link` on the website host: "/docs" or "/docs/multiple-network-interfaces".
std::string_view help_link_path(HelpLink link);
// "https://" + host + path.
std::string help_site_url(std::string_view website_host, std::string_view path);

// Opens the link's page with the shell's "open" verb; a failure is logged and told to the
// user with the address to copy. Never fails.
HelpLinkResult open_help_link(HelpContext& context, HelpLink link);

// The wire name as a text, or an object whose only key is the wire name (with null).
[[nodiscard]] Result<HelpLink> deserialize_help_link(const json::Json& value);

// Compact JSON, members in the records' order.
std::string serialize_component_version(const ComponentVersion& version);
std::string serialize_help_info(const HelpInfo& info);
std::string serialize_help_link_result(const HelpLinkResult& result);

}  // namespace pivane::feedback
