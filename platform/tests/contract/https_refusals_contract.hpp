// What every adapter of the HTTPS port refuses before any handshake, written once and run
// against each of them, also where no TLS server of ours can run. An adapter takes part through
// a harness H, made fresh for every case:
//   static std::unique_ptr<HttpsClient> client(std::optional<std::string> extra_ca_file)
//   std::string unused_address()   an https address on loopback where nothing listens
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/https.hpp"

namespace pivane::platform::contract {

template <class H>
class HttpsRefusalsContract : public ::testing::Test {
 protected:
  H harness;
};

TYPED_TEST_SUITE_P(HttpsRefusalsContract);

TYPED_TEST_P(HttpsRefusalsContract, OnlyHttpsAddressesAreFetched) {
  auto client = TypeParam::client(std::nullopt);
  for (const char* url : {"http://127.0.0.1:1/", "ftp://127.0.0.1/x", "127.0.0.1:443"}) {
    auto response = client->perform(HttpsRequest{.url = url});
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpsErrorKind::Setup);
    EXPECT_EQ(response.error().description, fmt::format("not an https address: {}", url));
  }
}

TYPED_TEST_P(HttpsRefusalsContract, NoListenerIsAConnectFault) {
  auto response =
      TypeParam::client(std::nullopt)->perform(HttpsRequest{.url = this->harness.unused_address()});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Connect) << response.error().description;
}

REGISTER_TYPED_TEST_SUITE_P(HttpsRefusalsContract, OnlyHttpsAddressesAreFetched,
                            NoListenerIsAConnectFault);

}  // namespace pivane::platform::contract
