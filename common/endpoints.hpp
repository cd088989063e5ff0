// Where the app reaches its maker: the download host (the update feed and installers) and the
// website host (its API and help pages), plus a CA file to trust beside the system's roots.
// Each can be overridden from the process environment, so tests and staging point the app at
// a server of their own; verification stays on whatever the values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace pivane::endpoints {

inline constexpr std::string_view kDefaultDownloadHost = "download.pivane.app";
inline constexpr std::string_view kDefaultWebsiteHost = "pivane.app";

inline constexpr std::string_view kDownloadHostVariable = "PIVANE_DOWNLOAD_HOST";
inline constexpr std::string_view kWebsiteHostVariable = "PIVANE_WEBSITE_HOST";
inline constexpr std::string_view kExtraCaFileVariable = "PIVANE_EXTRA_CA_FILE";

struct Endpoints {
  // A host name or address, optionally with ":port"; no scheme, no path.
  std::string download_host;
  std::string website_host;
  // A PEM file of further CAs to trust; none unless configured.
  std::optional<std::string> extra_ca_file;
};

// The defaults with the environment's overrides. A host value that is not a bare host
// (empty, or with a scheme, path, credentials or spaces) counts as unset; so does an empty
// CA file.
Endpoints from_environment(const platform::Environment& env);

// "https://" + host + path; `path` begins with "/".
std::string https_url(std::string_view host, std::string_view path);

}  // namespace pivane::endpoints
