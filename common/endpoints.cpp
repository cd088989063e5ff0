/*
 * Builds the app's server addresses from fixed defaults and environment overrides. A host override
 * has to pass one character filter before it replaces its default, and https_url later joins host
 * and path by plain concatenation. For hosts that come from from_environment, that filter is what
 * keeps a slash, an "@" or a space out of the host part of the URL.
 */
#include "common/endpoints.hpp"

#include <algorithm>

namespace pivane::endpoints {

namespace {

// Letters, digits, '-', '.', and ':' with brackets for a port or an IPv6 literal.
bool is_bare_host(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
  });
}

std::string host_setting(const platform::Environment& env, std::string_view variable,
                         std::string_view fallback) {
  auto value = env.get(variable);
  if (value && is_bare_host(*value)) return *value;
  return std::string(fallback);
}

}  // namespace

Endpoints from_environment(const platform::Environment& env) {
  Endpoints endpoints{
      .download_host = host_setting(env, kDownloadHostVariable, kDefaultDownloadHost),
      .website_host = host_setting(env, kWebsiteHostVariable, kDefaultWebsiteHost)};
  if (auto ca = env.get(kExtraCaFileVariable); ca && !ca->empty()) endpoints.extra_ca_file = *ca;
  return endpoints;
}

std::string https_url(std::string_view host, std::string_view path) {
  std::string url = "https://";
  url += host;
  url += path;
  return url;
}

}  // namespace pivane::endpoints
