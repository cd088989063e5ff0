#include "app/feedback/website.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/curl/curl_https.hpp"
#include "platform/testing/tls_test_server.hpp"

namespace pivane::feedback {
namespace {

using platform::testing::TestRoute;
using platform::testing::TlsTestServer;
using ::testing::HasSubstr;

class WebsiteTest : public ::testing::Test {
 protected:
  std::expected<platform::HttpsResponse, WebsiteError> post(const json::Json& body,
                                                            std::string_view path = "/api/x") {
    return post_website_json(build_website_agent(curl, server.host()), path, body);
  }
  std::string sentence(const WebsiteError& error) {
    return website_error_text(error, server.host());
  }
  std::string unreachable_sentence() {
    return fmt::format("Pivane couldn't reach {}. Check your internet connection and try again.",
                       server.host());
  }

  TlsTestServer server;
  platform::curl::CurlHttpsClient curl{
      platform::curl::CurlHttpsOptions{.extra_ca_file = server.ca_file().string()}};
};

TEST_F(WebsiteTest, TheLimitsAreFixed) {
  const auto limits = website_limits();
  EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(limits.total_deadline, std::chrono::seconds(30));
  EXPECT_EQ(limits.max_redirects, 5u);
  EXPECT_FALSE(limits.idle_timeout);
  EXPECT_FALSE(limits.max_body_bytes);
  const auto client = build_website_agent(curl, "pivane.example");
  EXPECT_EQ(client.base, "https://pivane.example");
}

TEST_F(WebsiteTest, PostsCompactJsonWithOnlyAContentType) {
  server.route("/api/echo", TestRoute::text(200, "whatever"));
  auto reply = post(json::Json{{"b", {1, 2}}, {"a", "é \"q\""}}, "/api/echo");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/echo");
  EXPECT_EQ(requests[0].body, R"({"a":"é \"q\"","b":[1,2]})");
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Content-Type", "Content-Length"));
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Content-Type") {
      EXPECT_EQ(value, "application/json");
    }
  }
}

struct ReplyCase {
  unsigned status;
  std::string body;
  std::string sentence;  // empty: the unreachable sentence; "5xx": the server fault's
};

TEST_F(WebsiteTest, ErrorStatusesGiveTheirSentences) {
  const std::vector<ReplyCase> cases = {
      {422, R"({"error":"Your message looks like spam.","reason":"spam"})",
       "Your message looks like spam."},
      {400, R"(["Too many reports today.","rate"])", "Too many reports today."},
      {404, R"({"error":"Gone for good."})", "Gone for good."},
      // The server's text is passed on as it came, never read as markup.
      {409, R"({"error":"<b>No</b> &amp; <script>x()</script>\nagain"})",
       "<b>No</b> &amp; <script>x()</script>\nagain"},
      {503, "", "5xx"},
      {500, R"({"error":"","reason":"db down"})", "5xx"},
      {599, "<html>oops</html>", "5xx"},
      {404, "not json", ""},
      {400, R"({"error":5})", ""},
      {401, R"({"reason":"token"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    server.route("/api/x", TestRoute::text(c.status, c.body));
    auto reply = post(json::Json::object());
    ASSERT_FALSE(reply);
    ASSERT_TRUE(std::holds_alternative<Refused>(reply.error()));
    EXPECT_EQ(std::get<Refused>(reply.error()).status, c.status);
    const std::string expected =
        c.sentence.empty() ? unreachable_sentence()
        : c.sentence == "5xx"
            ? fmt::format("Something went wrong on {}. Try again in a moment.", server.host())
            : c.sentence;
    EXPECT_EQ(sentence(reply.error()), expected);
  }
}

TEST_F(WebsiteTest, AnyStatusBelow400IsSuccessWithTheBodyLeftToTheCaller) {
  for (unsigned status : {200u, 201u, 204u, 299u}) {
    server.route("/api/x", TestRoute::text(status, status == 204 ? "" : "{not json"));
    auto reply = post(json::Json::object());
    ASSERT_TRUE(reply) << status;
    EXPECT_EQ(reply->status, status);
  }
}

TEST_F(WebsiteTest, ALargeBodyNeitherFailsASuccessNorFillsMemory) {
  server.route("/api/x", TestRoute::text(200, std::string(3 << 20, 'x')));
  auto reply = post(json::Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");

  // A refusal is read only so far; cut short, its texts count as empty.
  server.route("/api/x", TestRoute::text(502, R"({"error":"flood","reason":")" +
                                                  std::string(1 << 20, 'r') + R"("})"));
  reply = post(json::Json::object());
  ASSERT_FALSE(reply);
  ASSERT_TRUE(std::holds_alternative<Refused>(reply.error()));
  EXPECT_EQ(std::get<Refused>(reply.error()).error, "");
  EXPECT_EQ(sentence(reply.error()),
            fmt::format("Something went wrong on {}. Try again in a moment.", server.host()));
}

TEST_F(WebsiteTest, NoServerIsUnreachable) {
  std::string host;
  {
    TlsTestServer gone;
    host = gone.host();
  }
  auto reply = post_website_json(build_website_agent(curl, host), "/api/x", json::Json::object());
  ASSERT_FALSE(reply);
  ASSERT_TRUE(std::holds_alternative<Unreachable>(reply.error()));
  EXPECT_EQ(
      website_error_text(reply.error(), host),
      fmt::format("Pivane couldn't reach {}. Check your internet connection and try again.", host));
  EXPECT_THAT(describe_website_error(reply.error()), ::testing::StartsWith("Unreachable: "));
}

TEST_F(WebsiteTest, RedirectsStayOnHttps) {
  // Followed to another https address, the body going along with a 307 or 308.
  server.route("/api/old", TestRoute::redirect(308, server.url("/api/new")));
  server.route("/api/new", TestRoute::text(201, ""));
  ASSERT_TRUE(post(json::Json{{"k", 1}}, "/api/old"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body, R"({"k":1})");

  // Never to plain http, where the diagnostics would travel in the clear.
  for (unsigned status : {301u, 302u, 307u, 308u}) {
    SCOPED_TRACE(status);
    const std::string plain = fmt::format("http://{}/api/new", server.host());
    server.route("/api/down", TestRoute::redirect(status, plain));
    const auto before = server.requests().size();
    auto reply = post(json::Json{{"k", 1}}, "/api/down");
    ASSERT_FALSE(reply);
    ASSERT_TRUE(std::holds_alternative<Unreachable>(reply.error()));
    EXPECT_THAT(std::get<Unreachable>(reply.error()).cause, HasSubstr(plain));
    EXPECT_EQ(sentence(reply.error()), unreachable_sentence());
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST_F(WebsiteTest, TheSixthRedirectIsUnreachable) {
  for (int i = 0; i < 6; ++i)
    server.route(fmt::format("/r{}", i),
                 TestRoute::redirect(307, server.url(fmt::format("/r{}", i + 1))));
  server.route("/r6", TestRoute::text(200, ""));
  auto reply = post(json::Json::object(), "/r0");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(std::holds_alternative<Unreachable>(reply.error()));
  server.route("/r1", TestRoute::text(200, ""));
  EXPECT_TRUE(post(json::Json::object(), "/r0"));
}

TEST_F(WebsiteTest, AFailedTlsSetUpIsUnexpected) {
  platform::curl::CurlHttpsClient broken{
      platform::curl::CurlHttpsOptions{.extra_ca_file = "/nonexistent/ca.pem"}};
  server.route("/api/x", TestRoute::text(200, ""));
  auto reply =
      post_website_json(build_website_agent(broken, server.host()), "/api/x", json::Json::object());
  ASSERT_FALSE(reply);
  ASSERT_TRUE(std::holds_alternative<Unexpected>(reply.error()));
  EXPECT_THAT(std::get<Unexpected>(reply.error()).cause, ::testing::StartsWith("TLS init: "));
  EXPECT_EQ(
      sentence(reply.error()),
      fmt::format("Something went wrong talking to {}. Try again in a moment.", server.host()));
}

TEST(RefusalReply, ReadsTheObjectOrTheShortArrayAndNothingElse) {
  struct Case {
    std::string body;
    RefusalReply reply;
  };
  const std::vector<Case> cases = {
      {R"({"error":"e","reason":"r"})", {"e", "r"}},
      {R"({"reason":"r","error":"e","extra":{"deep":[1,{"a":null}]}})", {"e", "r"}},
      {R"({"error":"e"})", {"e", ""}},
      {R"({})", {"", ""}},
      {R"(["e","r"])", {"e", "r"}},
      {R"(["e"])", {"e", ""}},
      {R"([])", {"", ""}},
      {R"(["e","r","x"])", {"", ""}},
      {R"({"error":"e","error":"f"})", {"", ""}},
      {R"({"error":null,"reason":"r"})", {"", ""}},
      {R"({"error":["e"]})", {"", ""}},
      {R"([1,"r"])", {"", ""}},
      {R"("e")", {"", ""}},
      {R"(42)", {"", ""}},
      {R"({"error":"e"} trailing)", {"", ""}},
      {"", {"", ""}},
      {"<html>Bad Gateway</html>", {"", ""}},
      {"{\"error\":\"\xff\"}", {"", ""}},
      {R"({"error":"caf\u00e9 \ud83d\ude00"})", {"café 😀", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_refusal_reply(c.body), c.reply) << c.body;
}

TEST(WebsiteErrorDescription, NamesTheKindAndKeepsServerTextsOnOneLine) {
  EXPECT_EQ(
      describe_website_error(Refused{.status = 429, .reason = "rate\nINFO forged", .error = "x"}),
      "Refused with status 429: rate\\nINFO forged");
  EXPECT_EQ(describe_website_error(Refused{.status = 503}),
            "Refused with status 503: no reason given");
  EXPECT_EQ(describe_website_error(Unexpected{.cause = "TLS init: no CA"}),
            "Unexpected: TLS init: no CA");
  EXPECT_EQ(describe_website_error(Unreachable{.cause = "Timeout was reached"}),
            "Unreachable: Timeout was reached");
}

}  // namespace
}  // namespace pivane::feedback
