#include "platform/curl/curl_https.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "platform/testing/tls_test_server.hpp"

namespace pivane::platform::curl {
namespace {

using platform::testing::TestRoute;
using platform::testing::TlsTestServer;
using ::testing::HasSubstr;

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class CurlHttpsTest : public ::testing::Test {
 protected:
  TlsTestServer server;
  CurlHttpsClient client{CurlHttpsOptions{.extra_ca_file = server.ca_file().string()}};

  HttpsResult get(std::string_view path, HttpsLimits limits = {}) {
    return client.perform(HttpsRequest{.url = server.url(path), .limits = limits});
  }
};

TEST_F(CurlHttpsTest, GetReturnsTheBodyAndTheHeaders) {
  server.route("/hello", TestRoute{.headers = {{"X-Test", "yes"}}, .body = "hello there"});
  auto response = get("/hello");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello there");
  EXPECT_EQ(response->headers.get("x-TEST"), "yes");
  EXPECT_EQ(response->headers.content_length(), 11u);
}

TEST_F(CurlHttpsTest, HeadReadsTheContentLengthWithoutABody) {
  server.route("/setup.exe", TestRoute::text(200, pattern(123'456)));
  auto response =
      client.perform(HttpsRequest{.method = HttpMethod::Head, .url = server.url("/setup.exe")});
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.content_length(), 123'456u);
  EXPECT_EQ(response->body, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST_F(CurlHttpsTest, PostSendsTheBodyWithOnlyTheCallersHeaders) {
  server.route("/api/feedback/app", TestRoute::text(201, "{}"));
  const std::string body = R"({"message":"hi","topic":null})";
  auto response = client.perform(HttpsRequest{.method = HttpMethod::Post,
                                              .url = server.url("/api/feedback/app?x=1"),
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = body});
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 201);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/feedback/app?x=1");
  EXPECT_EQ(requests[0].body, body);
  std::set<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.insert(lower(name));
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length"}));
  EXPECT_THAT(requests[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "Content-Type", "application/json")));
}

TEST_F(CurlHttpsTest, AnErrorStatusIsAResponse) {
  auto response = get("/missing");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not found");
}

TEST_F(CurlHttpsTest, ACertificateOfAnUntrustedCaIsRefused) {
  TlsTestServer other("Other Test CA");
  struct Case {
    const char* name;
    CurlHttpsOptions options;
  } cases[] = {
      {"another CA trusted", {.extra_ca_file = other.ca_file().string()}},
      {"only the system's roots", {}},
  };
  for (const auto& c : cases) {
    auto response = CurlHttpsClient(c.options).perform(HttpsRequest{.url = server.url("/")});
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, HttpsErrorKind::Tls)
        << c.name << ": " << response.error().description;
  }
}

TEST_F(CurlHttpsTest, SetupFaultsAreReportedAsSuch) {
  auto missing_ca =
      CurlHttpsClient({.extra_ca_file = (server.ca_file().parent_path() / "none.pem").string()})
          .perform(HttpsRequest{.url = server.url("/")});
  ASSERT_FALSE(missing_ca);
  EXPECT_EQ(missing_ca.error().kind, HttpsErrorKind::Setup) << missing_ca.error().description;
  EXPECT_THAT(missing_ca.error().description, HasSubstr("none.pem"));

  auto plain = client.perform(HttpsRequest{.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpsErrorKind::Setup);
  EXPECT_EQ(plain.error().description, "not an https address: http://127.0.0.1:1/");
}

TEST_F(CurlHttpsTest, NoListenerIsAConnectFault) {
  std::string url;
  {
    TlsTestServer gone;
    url = gone.url("/");
  }
  auto response = client.perform(HttpsRequest{.url = url});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Connect) << response.error().description;
}

TEST_F(CurlHttpsTest, RedirectsAreFollowedUpToTheLimit) {
  // /hop1 -> /hop2 -> ... -> /hop6 -> /end
  for (int i = 1; i <= 6; ++i)
    server.route(
        fmt::format("/hop{}", i),
        TestRoute::redirect(302, i == 6 ? server.url("/end") : fmt::format("/hop{}", i + 1)));
  server.route("/end", TestRoute::text(200, "arrived"));

  auto five = get("/hop2");
  ASSERT_TRUE(five) << five.error().description;
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "arrived");
  EXPECT_FALSE(five->headers.get("Location"));

  auto six = get("/hop1");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, HttpsErrorKind::RedirectRefused);
  EXPECT_EQ(six.error().description, "more than 5 redirects");
}

TEST_F(CurlHttpsTest, ARedirectToPlainHttpIsRefused) {
  const std::string plain = fmt::format("http://127.0.0.1:{}/end", server.port());
  server.route("/downgrade", TestRoute::redirect(301, plain));
  auto response = get("/downgrade");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::RedirectRefused);
  EXPECT_EQ(response.error().description,
            "refused a redirect to " + plain + ": only https addresses are followed");
  EXPECT_EQ(server.requests().size(), 1u);
}

// 2000 bytes at 1000 bytes/s: about two seconds of steady trickle.
TestRoute steady_trickle() {
  return TestRoute{
      .body = pattern(2000), .piece_bytes = 100, .pause = std::chrono::milliseconds(100)};
}

TEST_F(CurlHttpsTest, TheTotalDeadlineCoversTheBodyButTheIdleTimeOutOnlyStalls) {
  server.route("/trickle", steady_trickle());
  const HttpsLimits::Idle idle{.min_bytes_per_second = 1, .period = std::chrono::seconds(1)};

  auto deadline = get("/trickle", {.total_deadline = std::chrono::milliseconds(1000)});
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().kind, HttpsErrorKind::Timeout) << deadline.error().description;

  auto steady = get("/trickle", {.idle_timeout = idle});
  ASSERT_TRUE(steady) << steady.error().description;
  EXPECT_EQ(steady->body, pattern(2000));
}

TEST_F(CurlHttpsTest, AStalledBodyHitsTheIdleTimeOut) {
  // The client averages its speed over the last few seconds, so the floor is set high enough
  // that a stall shows within a second or two.
  server.route("/stall", TestRoute{.body = pattern(10'000), .stall_after = 100});
  auto response =
      get("/stall", {.idle_timeout = HttpsLimits::Idle{.min_bytes_per_second = 1000,
                                                       .period = std::chrono::seconds(1)}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Timeout) << response.error().description;
}

TEST_F(CurlHttpsTest, ABodyOverTheCapIsRefusedNamingTheCap) {
  server.route("/sized", TestRoute::text(200, pattern(1000)));
  server.route("/chunked", TestRoute{.body = pattern(1000), .chunked = true, .piece_bytes = 300});
  struct Case {
    const char* path;
    std::uint64_t cap;
    bool taken;
  } cases[] = {
      {"/sized", 1000, true},
      {"/sized", 999, false},
      {"/chunked", 1000, true},
      {"/chunked", 999, false},
  };
  for (const auto& c : cases) {
    auto response = get(c.path, {.max_body_bytes = c.cap});
    if (c.taken) {
      ASSERT_TRUE(response) << c.path << ": " << response.error().description;
      EXPECT_EQ(response->body, pattern(1000));
    } else {
      ASSERT_FALSE(response) << c.path;
      EXPECT_EQ(response.error().kind, HttpsErrorKind::TooLarge);
      EXPECT_EQ(response.error().description, "the response body is larger than 999 bytes");
    }
  }
}

TEST_F(CurlHttpsTest, ACutBodyFailsAfterHandingOverWhatArrived) {
  server.route("/cut", TestRoute{.body = pattern(100'000), .cut_after = 30'000});
  std::string received;
  auto response = client.perform(
      HttpsRequest{.url = server.url("/cut"), .on_body = [&](std::string_view chunk) {
                     received.append(chunk);
                     return BodyAction::Continue;
                   }});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Transport) << response.error().description;
  EXPECT_EQ(received, pattern(30'000));
}

TEST_F(CurlHttpsTest, AChunkedBodyStreamsInChunksOfAtMost64KiB) {
  server.route("/chunked",
               TestRoute{.body = pattern(300'000), .chunked = true, .piece_bytes = 100'000});
  std::string received;
  std::size_t largest = 0;
  auto response = client.perform(
      HttpsRequest{.url = server.url("/chunked"), .on_body = [&](std::string_view chunk) {
                     received.append(chunk);
                     largest = std::max(largest, chunk.size());
                     return BodyAction::Continue;
                   }});
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->headers.content_length(), std::nullopt);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(received, pattern(300'000));
  EXPECT_LE(largest, 64u * 1024);
}

TEST_F(CurlHttpsTest, TheHeadOfTheFinalResponseComesBeforeItsBody) {
  server.route("/moved", TestRoute::redirect(302, server.url("/file")));
  server.route("/file", TestRoute{.status = 203, .headers = {{"X-Test", "yes"}}, .body = "body"});
  std::vector<std::string> events;
  HttpsRequest request{.url = server.url("/moved"), .on_body = [&](std::string_view chunk) {
                         events.emplace_back(chunk);
                         return BodyAction::Continue;
                       }};
  request.on_head = [&](std::uint16_t status, const HttpHeaders& headers) {
    events.push_back(fmt::format("{} {}", status, headers.get("X-Test").value_or("-")));
    return BodyAction::Continue;
  };
  auto response = client.perform(request);
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(events, (std::vector<std::string>{"203 yes", "body"}));

  // Stopping at the head takes no body.
  events.clear();
  request.on_head = [&](std::uint16_t, const HttpHeaders&) { return BodyAction::Stop; };
  response = client.perform(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Stopped);
  EXPECT_TRUE(events.empty());
}

TEST_F(CurlHttpsTest, TheReceiverCanStopTheTransfer) {
  server.route("/big", TestRoute{.body = pattern(1'000'000), .piece_bytes = 50'000});
  int calls = 0;
  auto response =
      client.perform(HttpsRequest{.url = server.url("/big"), .on_body = [&](std::string_view) {
                                    ++calls;
                                    return BodyAction::Stop;
                                  }});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Stopped);
  EXPECT_EQ(calls, 1);
}

TEST(HttpHeadersTest, ContentLengthIsAPlainUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace pivane::platform::curl
