// The HTTPS client on WinHTTP. Each request gets a session of its own, so nothing
// (connections, cookies, credentials) carries over between requests. Redirects are followed
// here rather than by WinHTTP, so that only https addresses are followed and the limit and its
// errors are ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/https.hpp"

namespace pivane::platform::w32 {

struct Win32HttpsOptions {
  // A PEM file of further CAs trusted beside the system's roots (a test CA). With it, the
  // server's chain is checked here against both before the request is sent.
  std::optional<std::string> extra_ca_file;
};

// A redirect's Location resolved against the address that answered with it: absolute,
// scheme-relative, absolute-path, query-only and relative forms. The fragment of `base` is
// dropped; dot segments are left for the server.
std::string resolve_location(std::string_view base, std::string_view location);

class Win32HttpsClient final : public HttpsClient {
 public:
  explicit Win32HttpsClient(Win32HttpsOptions options = {});
  [[nodiscard]] HttpsResult perform(const HttpsRequest& request) override;

 private:
  Win32HttpsOptions options_;
};

}  // namespace pivane::platform::w32
