// The HTTPS port's shared cases against the libcurl adapter, with the OpenSSL test server.
#include "platform/tests/contract/https_contract.hpp"
#include "platform/tests/contract/https_refusals_contract.hpp"

#include "platform/curl/curl_https.hpp"

namespace pivane::platform::contract {

struct CurlHttpsHarness {
  using Server = platform::testing::TlsTestServer;

  static std::unique_ptr<HttpsClient> client(std::optional<std::string> extra_ca_file) {
    return std::make_unique<curl::CurlHttpsClient>(
        curl::CurlHttpsOptions{.extra_ca_file = std::move(extra_ca_file)});
  }
  static std::set<std::string> own_headers() { return {}; }
  // The port of a server that has gone again.
  std::string unused_address() {
    platform::testing::TlsTestServer gone;
    return gone.url("/");
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(CurlHttps, HttpsContract, CurlHttpsHarness);
INSTANTIATE_TYPED_TEST_SUITE_P(CurlHttpsRefusals, HttpsRefusalsContract, CurlHttpsHarness);

}  // namespace pivane::platform::contract
