// Certificates made on the spot for a local TLS server: a CA of its own and a server
// certificate it issued for 127.0.0.1 and localhost. Nothing here is trusted anywhere until a
// client is given the CA through its configuration.
#pragma once

#include <string>
#include <string_view>

namespace pivane::platform::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// EC P-256 keys, SHA-256 signatures, valid from an hour ago for two days. Throws on an
// OpenSSL failure.
TestCertificates make_test_certificates(std::string_view ca_name);

}  // namespace pivane::platform::testing
