// The HTTPS client on libcurl's easy interface with OpenSSL. Each request gets its own easy
// handle, so nothing (connections, CA stores, cookies) carries over between requests.
#pragma once

#include <optional>
#include <string>

#include "platform/https.hpp"

namespace pivane::platform::curl {

struct CurlHttpsOptions {
  // A PEM file of further CAs trusted beside the system's roots (a test CA).
  std::optional<std::string> extra_ca_file;
};

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(CurlHttpsOptions options = {});
  [[nodiscard]] HttpsResult perform(const HttpsRequest& request) override;

 private:
  CurlHttpsOptions options_;
};

}  // namespace pivane::platform::curl
