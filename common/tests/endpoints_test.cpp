#include "common/endpoints.hpp"

#include <gtest/gtest.h>

#include "common/rules/tests/store_fixture.hpp"

namespace pivane::endpoints {
namespace {

using rules::testing::MapEnvironment;

TEST(EndpointsTest, TheDefaultsHoldWithoutOverrides) {
  Endpoints endpoints = from_environment(MapEnvironment{});
  EXPECT_EQ(endpoints.download_host, kDefaultDownloadHost);
  EXPECT_EQ(endpoints.website_host, kDefaultWebsiteHost);
  EXPECT_EQ(endpoints.extra_ca_file, std::nullopt);
}

TEST(EndpointsTest, TheEnvironmentOverridesABareHost) {
  struct Case {
    const char* value;
    std::string_view download_host;
  } cases[] = {
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"staging.example.net", "staging.example.net"},
      {"[::1]:8443", "[::1]:8443"},
      {"", kDefaultDownloadHost},
      {"https://127.0.0.1", kDefaultDownloadHost},
      {"127.0.0.1/feed", kDefaultDownloadHost},
      {"user@127.0.0.1", kDefaultDownloadHost},
      {"127.0.0.1 ", kDefaultDownloadHost},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    env.values["PIVANE_DOWNLOAD_HOST"] = c.value;
    EXPECT_EQ(from_environment(env).download_host, c.download_host) << c.value;
    EXPECT_EQ(from_environment(env).website_host, kDefaultWebsiteHost) << c.value;
  }
}

TEST(EndpointsTest, TheWebsiteHostAndTheCaFileComeFromTheirOwnVariables) {
  MapEnvironment env;
  env.values["PIVANE_WEBSITE_HOST"] = "localhost:9443";
  env.values["PIVANE_EXTRA_CA_FILE"] = "/tmp/test-ca.pem";
  Endpoints endpoints = from_environment(env);
  EXPECT_EQ(endpoints.website_host, "localhost:9443");
  EXPECT_EQ(endpoints.download_host, kDefaultDownloadHost);
  EXPECT_EQ(endpoints.extra_ca_file, "/tmp/test-ca.pem");

  env.values["PIVANE_EXTRA_CA_FILE"] = "";
  EXPECT_EQ(from_environment(env).extra_ca_file, std::nullopt);
}

TEST(EndpointsTest, AnAddressIsTheHttpsOriginOfTheHostAndThePath) {
  EXPECT_EQ(https_url("127.0.0.1:8443", "/update.json"), "https://127.0.0.1:8443/update.json");
  EXPECT_EQ(https_url(kDefaultWebsiteHost, "/api/feedback/app"),
            "https://pivane.app/api/feedback/app");
}

}  // namespace
}  // namespace pivane::endpoints
