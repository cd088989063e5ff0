#include "app/host/assets.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/host/tests/fixture_assets.hpp"

namespace pivane::host {
namespace {

TEST(Assets, RequestAddressesMapOntoTheTable) {
  const AssetTable assets = fixture_assets();
  struct Case {
    std::string uri;
    int status;
    std::string served;  // the entry served, empty for none
  };
  const std::string o(kOrigin);
  const Case cases[] = {
      {o + "/", 200, "/index.html"},
      {o, 200, "/index.html"},
      {o + "/index.html?x=1#top", 200, "/index.html"},
      {o + "/index.html#top?x=1", 200, "/index.html"},
      {o + "/?x=1", 200, "/index.html"},
      {o + "/settings/general", 200, "/index.html"},
      {o + "/apps/7?tab=rules", 200, "/index.html"},
      {o + "/assets/fixture.js", 200, "/assets/fixture.js"},
      {o + "/assets/fixture.css?v=2", 200, "/assets/fixture.css"},
      {o + "/assets/missing.js", 404, ""},
      {o + "/favicon.ico", 404, ""},
      {o + "/INDEX.HTML", 404, ""},
      {o + "/Assets/fixture.js", 404, ""},
      {o + "/v1.2/page", 200, "/index.html"},
      // A longer host name that starts like the origin is not the origin.
      {o + ".example/assets/fixture.js", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    AssetAnswer a = answer_request(assets, c.uri);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reason, c.status == 200 ? "OK" : "Not Found");
    EXPECT_EQ(a.asset ? std::string(a.asset->path) : "", c.served);
  }
}

TEST(Assets, NoIndexMeansEveryRouteIsMissing) {
  const EmbeddedAsset only[] = {{"/assets/a.js", {}, "text/javascript; charset=utf-8"}};
  EXPECT_EQ(answer_request(only, std::string(kOrigin) + "/some/route").status, 404);
  EXPECT_EQ(answer_request(only, std::string(kOrigin) + "/assets/a.js").status, 200);
}

TEST(Assets, EveryServedFileCarriesItsTypeAndThePolicy) {
  EXPECT_EQ(
      served_headers("font/woff2"),
      "Content-Type: font/woff2\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; "
      "style-src "
      "'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'none'\r\n");
}

TEST(Assets, ThePageBuildIsOnePageOneScriptOneStylesheetAndSevenFonts) {
  std::map<std::string, int> by_type;
  bool index = false;
  for (const auto& a : page_assets()) {
    SCOPED_TRACE(a.path);
    EXPECT_FALSE(a.bytes.empty());
    if (a.path == "/index.html") {
      index = true;
      EXPECT_EQ(a.mime, "text/html; charset=utf-8");
      continue;
    }
    EXPECT_TRUE(a.path.starts_with("/assets/"));
    ++by_type[std::string(a.mime)];
    const auto ext = a.path.substr(a.path.rfind('.'));
    const std::map<std::string_view, std::string_view> expected = {
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"}};
    ASSERT_TRUE(expected.contains(ext));
    EXPECT_EQ(a.mime, expected.at(ext));
  }
  EXPECT_TRUE(index);
  EXPECT_EQ(by_type, (std::map<std::string, int>{{"font/woff2", 7},
                                                 {"text/css; charset=utf-8", 1},
                                                 {"text/javascript; charset=utf-8", 1}}));
}

}  // namespace
}  // namespace pivane::host
