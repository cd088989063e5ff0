// What every adapter of the HTTPS port does alike in its exchanges with a local TLS server,
// written once and run against each of them; https_refusals_contract.hpp has what is refused
// before any exchange. An adapter takes part through a harness H:
//   using Server   a server as platform/testing/tls_test_server.hpp describes one (route, url,
//                  port, ca_file, requests), made with a CA name or the default one
//   static std::unique_ptr<HttpsClient> client(std::optional<std::string> extra_ca_file)
//   static std::set<std::string> own_headers()   header names, in lower case, that the client's
//                  library states itself beyond what HTTP needs (Host, Content-Length)
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https.hpp"
#include "platform/testing/tls_test_server.hpp"

namespace pivane::platform::contract {

// Sends requests through an HTTPS client to a local TLS server and checks both sides: the response
// or error the caller gets, and the requests the server recorded. A case sets up routes that
// answer, redirect, stall or cut the body, performs a request, then compares. Failures are told
// apart by error kind, and by message where the text is part of the contract. Bodies repeat the
// letters a to z, so lost, doubled or reordered bytes show up, and the same call with the same
// size gives the expected text.
inline std::string https_pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

inline std::string https_lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives each case a fresh server, with no routes or recorded requests from another case, and a
// client that trusts this server's CA.
template <class H>
class HttpsContract : public ::testing::Test {
 protected:
  using TestRoute = platform::testing::TestRoute;

  // Leaves everything but address and limits at the request's defaults.
  HttpsResult get(std::string_view path, HttpsLimits limits = {}) {
    return client->perform(HttpsRequest{.url = server.url(path), .limits = limits});
  }

  // Must stay above the client: members are built in the order they are declared, and the client's
  // initializer asks the server for its CA file. They are destroyed in reverse, so the client goes
  // first.
  typename H::Server server;
  std::unique_ptr<HttpsClient> client = H::client(server.ca_file().string());
};

TYPED_TEST_SUITE_P(HttpsContract);

TYPED_TEST_P(HttpsContract, GetReturnsTheBodyAndTheHeaders) {
  using TestRoute = typename TestFixture::TestRoute;
  this->server.route("/hello", TestRoute{.headers = {{"X-Test", "yes"}}, .body = "hello there"});
  auto response = this->get("/hello");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello there");
  // Sent as "X-Test" and asked for as "x-TEST": header names are looked up without regard to case.
  EXPECT_EQ(response->headers.get("x-TEST"), "yes");
  EXPECT_EQ(response->headers.content_length(), 11u);
}

TYPED_TEST_P(HttpsContract, HeadReadsTheContentLengthWithoutABody) {
  using TestRoute = typename TestFixture::TestRoute;
  // The route has a real body, so the length below is that of the file a GET would fetch.
  this->server.route("/setup.exe", TestRoute::text(200, https_pattern(123'456)));
  auto response = this->client->perform(
      HttpsRequest{.method = HttpMethod::Head, .url = this->server.url("/setup.exe")});
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  // The header is reported though no body follows; a client that waited for 123,456 bytes would
  // hang or fail here.
  EXPECT_EQ(response->headers.content_length(), 123'456u);
  EXPECT_EQ(response->body, "");
  // One request, and a HEAD: the length was not found by way of an extra GET.
  ASSERT_EQ(this->server.requests().size(), 1u);
  EXPECT_EQ(this->server.requests()[0].method, "HEAD");
}

TYPED_TEST_P(HttpsContract, PostSendsTheBodyWithOnlyTheCallersHeaders) {
  using TestRoute = typename TestFixture::TestRoute;
  // Registered without the query that the request adds; the recorded target below must still carry
  // it.
  this->server.route("/api/feedback/app", TestRoute::text(201, "{}"));
  const std::string body = R"({"message":"hi","topic":null})";
  auto response =
      this->client->perform(HttpsRequest{.method = HttpMethod::Post,
                                         .url = this->server.url("/api/feedback/app?x=1"),
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = body});
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 201);
  auto requests = this->server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/feedback/app?x=1");
  EXPECT_EQ(requests[0].body, body);
  // Collects the names in lower case, takes away those the harness says its library adds, and
  // expects exactly the caller's one and the two HTTP needs. Any other header a client slips in,
  // such as an accept line, fails the case unless the harness declares it.
  std::set<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.insert(https_lower(name));
  for (const auto& own : TypeParam::own_headers()) names.erase(own);
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length"}));
  // This comparison minds case, so the caller's spelling of the name has to arrive as well as its
  // value.
  EXPECT_THAT(requests[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "Content-Type", "application/json")));
}

// No route is set, so the server answers 404 by itself. An HTTP error status is a successful
// exchange; judging it is left to the caller.
TYPED_TEST_P(HttpsContract, AnErrorStatusIsAResponse) {
  auto response = this->get("/missing");
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not found");
}

TYPED_TEST_P(HttpsContract, ACertificateOfAnUntrustedCaIsRefusedBeforeTheRequestIsSent) {
  // Serves just to have a valid CA file that did not sign the first server's certificate.
  typename TypeParam::Server other("Other Test CA");
  struct Case {
    const char* name;
    std::optional<std::string> extra_ca_file;
  } cases[] = {
      {"another CA trusted", other.ca_file().string()},
      {"only the system's roots", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row needs a client of its own, because the trusted CA is given when the client is made.
    auto response =
        TypeParam::client(c.extra_ca_file)->perform(HttpsRequest{.url = this->server.url("/")});
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, HttpsErrorKind::Tls)
        << c.name << ": " << response.error().description;
  }
  // The handshake failed first, so neither attempt got as far as an HTTP request.
  EXPECT_TRUE(this->server.requests().empty());
}

TYPED_TEST_P(HttpsContract, AMissingCaFileIsASetupFaultNamingIt) {
  // The folder exists and the file does not. Making the client must still work: the fault is
  // reported by the request, as a setup error and not as a failed TLS check.
  const std::string missing = (this->server.ca_file().parent_path() / "none.pem").string();
  auto response = TypeParam::client(missing)->perform(HttpsRequest{.url = this->server.url("/")});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Setup) << response.error().description;
  EXPECT_THAT(response.error().description, ::testing::HasSubstr("none.pem"));
}

TYPED_TEST_P(HttpsContract, RedirectsAreFollowedUpToTheLimit) {
  using TestRoute = typename TestFixture::TestRoute;
  // /hop1 -> /hop2 -> ... -> /hop6 -> /end
  for (int i = 1; i <= 6; ++i)
    this->server.route(
        fmt::format("/hop{}", i),
        TestRoute::redirect(302, i == 6 ? this->server.url("/end") : fmt::format("/hop{}", i + 1)));
  this->server.route("/end", TestRoute::text(200, "arrived"));

  // Starting at /hop2 takes five redirects (2, 3, 4, 5, 6), just within the default limit;
  // starting at /hop1 takes six. The first five hops give a relative target and the last a full
  // address, so both forms have to be resolved.
  auto five = this->get("/hop2");
  ASSERT_TRUE(five) << five.error().description;
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "arrived");
  // The headers are those of the final response; nothing from the redirects on the way may be left
  // in them.
  EXPECT_FALSE(five->headers.get("Location"));

  auto six = this->get("/hop1");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, HttpsErrorKind::RedirectRefused);
  EXPECT_EQ(six.error().description, "more than 5 redirects");
}

TYPED_TEST_P(HttpsContract, RedirectsKeepOrDropThePostAsTheirStatusSays) {
  using TestRoute = typename TestFixture::TestRoute;
  this->server.route("/end", TestRoute::text(200, "done"));
  // After 301, 302 and 303 the POST turns into a GET without a body; 307 and 308 repeat the method
  // and send the body again.
  struct Case {
    unsigned status;
    const char* method_after;
    const char* body_after;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "data"},
               {308, "POST", "data"}};
  for (const auto& c : cases) {
    // Sets the same path again in each pass, so the newest route has to win.
    this->server.route("/moved", TestRoute::redirect(c.status, "/end?from=moved"));
    // The server's record grows over the passes. Each one adds two requests, the POST to /moved
    // and the one that follows it, and the last is the one to check.
    const auto before = this->server.requests().size();
    auto response = this->client->perform(HttpsRequest{
        .method = HttpMethod::Post, .url = this->server.url("/moved"), .body = "data"});
    ASSERT_TRUE(response) << c.status << ": " << response.error().description;
    const auto requests = this->server.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.status;
    EXPECT_EQ(requests.back().target, "/end?from=moved") << c.status;
    EXPECT_EQ(requests.back().method, c.method_after) << c.status;
    EXPECT_EQ(requests.back().body, c.body_after) << c.status;
  }
}

TYPED_TEST_P(HttpsContract, ARedirectToPlainHttpIsRefused) {
  using TestRoute = typename TestFixture::TestRoute;
  // The same host and port with just the scheme changed, so the refusal must come from the scheme.
  const std::string plain = fmt::format("http://127.0.0.1:{}/end", this->server.port());
  this->server.route("/downgrade", TestRoute::redirect(301, plain));
  auto response = this->get("/downgrade");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::RedirectRefused);
  EXPECT_EQ(response.error().description,
            "refused a redirect to " + plain + ": only https addresses are followed");
  // The request that got the redirect is the only one recorded.
  EXPECT_EQ(this->server.requests().size(), 1u);
}

TYPED_TEST_P(HttpsContract, TheTotalDeadlineCoversTheBodyButTheIdleTimeOutOnlyStalls) {
  using TestRoute = typename TestFixture::TestRoute;
  // 2000 bytes at 1000 bytes/s: about two seconds of steady trickle.
  this->server.route("/trickle", TestRoute{.body = https_pattern(2000),
                                           .piece_bytes = 100,
                                           .pause = std::chrono::milliseconds(100)});
  // The idle rule asks for at least 1 byte per second over one second, which the trickle of about
  // 1000 easily meets.
  const HttpsLimits::Idle idle{.min_bytes_per_second = 1, .period = std::chrono::seconds(1)};

  // Ends about halfway through the body although bytes keep coming: the total deadline runs
  // regardless of progress.
  auto deadline = this->get("/trickle", {.total_deadline = std::chrono::milliseconds(1000)});
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().kind, HttpsErrorKind::Timeout) << deadline.error().description;

  // Takes about twice the idle period in all and still succeeds, since the period measures
  // slowness and not total time.
  auto steady = this->get("/trickle", {.idle_timeout = idle});
  ASSERT_TRUE(steady) << steady.error().description;
  EXPECT_EQ(steady->body, https_pattern(2000));
}

TYPED_TEST_P(HttpsContract, AStalledBodyHitsTheIdleTimeOut) {
  using TestRoute = typename TestFixture::TestRoute;
  // A client may average its speed over the last few seconds, so the floor is set high enough
  // that a stall shows within a second or two.
  this->server.route("/stall", TestRoute{.body = https_pattern(10'000), .stall_after = 100});
  auto response =
      this->get("/stall", {.idle_timeout = HttpsLimits::Idle{.min_bytes_per_second = 1000,
                                                             .period = std::chrono::seconds(1)}});
  // A stall is reported with the same kind as a missed total deadline.
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Timeout) << response.error().description;
}

TYPED_TEST_P(HttpsContract, ABodyOverTheCapIsRefusedNamingTheCap) {
  using TestRoute = typename TestFixture::TestRoute;
  // The sized response states its length ahead, while the chunked one does not, so there the
  // client has to count what arrives. In pieces of 300 the count goes 300, 600, 900, 1000, and
  // passes a cap of 999 with the last piece.
  this->server.route("/sized", TestRoute::text(200, https_pattern(1000)));
  this->server.route("/chunked",
                     TestRoute{.body = https_pattern(1000), .chunked = true, .piece_bytes = 300});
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
    auto response = this->get(c.path, {.max_body_bytes = c.cap});
    if (c.taken) {
      ASSERT_TRUE(response) << c.path << ": " << response.error().description;
      EXPECT_EQ(response->body, https_pattern(1000));
    } else {
      ASSERT_FALSE(response) << c.path;
      EXPECT_EQ(response.error().kind, HttpsErrorKind::TooLarge);
      EXPECT_EQ(response.error().description, "the response body is larger than 999 bytes");
    }
  }
}

TYPED_TEST_P(HttpsContract, ACutBodyFailsAfterHandingOverWhatArrived) {
  using TestRoute = typename TestFixture::TestRoute;
  // Announces 100,000 bytes and ends the connection after 30,000.
  this->server.route("/cut", TestRoute{.body = https_pattern(100'000), .cut_after = 30'000});
  std::string received;
  auto response = this->client->perform(
      HttpsRequest{.url = this->server.url("/cut"), .on_body = [&](std::string_view chunk) {
                     received.append(chunk);
                     return BodyAction::Continue;
                   }});
  // A body cut short is an error even though the head arrived whole; the receiver still got each
  // byte sent before the cut.
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Transport) << response.error().description;
  EXPECT_EQ(received, https_pattern(30'000));
}

TYPED_TEST_P(HttpsContract, AFailureAfterTheHeadCarriesItsStatus) {
  using TestRoute = typename TestFixture::TestRoute;
  // Cutting at 0 sends the head and no body, so the status is all the client has when the transfer
  // fails.
  this->server.route("/cut", TestRoute{.status = 201, .body = https_pattern(1000), .cut_after = 0});
  this->server.route("/refused",
                     TestRoute{.status = 422, .body = https_pattern(1000), .cut_after = 10});
  // No status is given here; the table expects the route's default of 200.
  this->server.route("/stall", TestRoute{.body = https_pattern(1000), .stall_after = 0});
  this->server.route("/moved", TestRoute::redirect(302, this->server.url("/cut")));
  struct Case {
    const char* path;
    HttpsLimits limits;
    std::optional<std::uint16_t> status;
  };
  // The stalled row needs a deadline to end at all. The /moved row expects 201 from its target and
  // not the 302 passed on the way.
  const Case cases[] = {
      {"/cut", {}, 201},
      {"/refused", {}, 422},
      {"/stall", {.total_deadline = std::chrono::seconds(5)}, 200},
      {"/moved", {}, 201},
  };
  for (const auto& c : cases) {
    auto response = this->get(c.path, c.limits);
    ASSERT_FALSE(response) << c.path;
    EXPECT_EQ(response.error().status, c.status) << c.path << ": " << response.error().description;
  }
  // A failure on the way to the final response has no status.
  this->server.route("/moved", TestRoute::redirect(302, this->server.url("/moved")));
  // The route now points to itself, so the lowered limit is reached without a final response. The
  // 302 was seen, but it must not be reported as the status.
  auto looped = this->get("/moved", {.max_redirects = 2});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().status, std::nullopt);
}

TYPED_TEST_P(HttpsContract, AChunkedBodyStreamsInChunksOfAtMost64KiB) {
  using TestRoute = typename TestFixture::TestRoute;
  // Each piece of 100,000 bytes is larger than the 65,536 a receiver may be given at once, so the
  // client has to split what the server sends.
  this->server.route(
      "/chunked",
      TestRoute{.body = https_pattern(300'000), .chunked = true, .piece_bytes = 100'000});
  std::string received;
  std::size_t largest = 0;
  auto response = this->client->perform(
      HttpsRequest{.url = this->server.url("/chunked"), .on_body = [&](std::string_view chunk) {
                     received.append(chunk);
                     largest = std::max(largest, chunk.size());
                     return BodyAction::Continue;
                   }});
  ASSERT_TRUE(response) << response.error().description;
  // Absent, not zero: a chunked response states no length.
  EXPECT_EQ(response->headers.content_length(), std::nullopt);
  // With a receiver set, the bytes go to it and are not also kept in the response.
  EXPECT_EQ(response->body, "");
  // Compared as a plain condition, so a failure prints the size received and not two texts of
  // 300,000 characters.
  EXPECT_TRUE(received == https_pattern(300'000)) << received.size();
  EXPECT_LE(largest, 64u * 1024);
}

TYPED_TEST_P(HttpsContract, TheHeadOfTheFinalResponseComesBeforeItsBody) {
  using TestRoute = typename TestFixture::TestRoute;
  this->server.route("/moved", TestRoute::redirect(302, this->server.url("/file")));
  this->server.route("/file",
                     TestRoute{.status = 203, .headers = {{"X-Test", "yes"}}, .body = "body"});
  // Both callbacks write to this one list, which is how the order of head and body is checked.
  std::vector<std::string> events;
  HttpsRequest request{.url = this->server.url("/moved"), .on_body = [&](std::string_view chunk) {
                         events.emplace_back(chunk);
                         return BodyAction::Continue;
                       }};
  // If the redirect's head were passed on as well, the list would start with "302 -".
  request.on_head = [&](std::uint16_t status, const HttpHeaders& headers) {
    events.push_back(fmt::format("{} {}", status, headers.get("X-Test").value_or("-")));
    return BodyAction::Continue;
  };
  auto response = this->client->perform(request);
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(events, (std::vector<std::string>{"203 yes", "body"}));

  // Stopping at the head takes no body.
  events.clear();
  // The same request is sent again with a head callback that stops it. The body receiver is still
  // set, so an empty list shows that no chunk came after the stop.
  request.on_head = [&](std::uint16_t, const HttpHeaders&) { return BodyAction::Stop; };
  response = this->client->perform(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Stopped);
  EXPECT_TRUE(events.empty());
}

TYPED_TEST_P(HttpsContract, TheReceiverCanStopTheTransfer) {
  using TestRoute = typename TestFixture::TestRoute;
  // Comes in twenty pieces, so a client that ignored the stop would call the receiver again and
  // the count of one would fail.
  this->server.route("/big", TestRoute{.body = https_pattern(1'000'000), .piece_bytes = 50'000});
  int calls = 0;
  auto response = this->client->perform(
      HttpsRequest{.url = this->server.url("/big"), .on_body = [&](std::string_view) {
                     ++calls;
                     return BodyAction::Stop;
                   }});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Stopped);
  EXPECT_EQ(calls, 1);
}

// Closes the suite: adapters instantiate the names listed here, so a case has to be added to this
// list as well as written above.
REGISTER_TYPED_TEST_SUITE_P(
    HttpsContract, GetReturnsTheBodyAndTheHeaders, HeadReadsTheContentLengthWithoutABody,
    PostSendsTheBodyWithOnlyTheCallersHeaders, AnErrorStatusIsAResponse,
    ACertificateOfAnUntrustedCaIsRefusedBeforeTheRequestIsSent, AMissingCaFileIsASetupFaultNamingIt,
    RedirectsAreFollowedUpToTheLimit, RedirectsKeepOrDropThePostAsTheirStatusSays,
    ARedirectToPlainHttpIsRefused, TheTotalDeadlineCoversTheBodyButTheIdleTimeOutOnlyStalls,
    AStalledBodyHitsTheIdleTimeOut, ABodyOverTheCapIsRefusedNamingTheCap,
    ACutBodyFailsAfterHandingOverWhatArrived, AFailureAfterTheHeadCarriesItsStatus,
    AChunkedBodyStreamsInChunksOfAtMost64KiB, TheHeadOfTheFinalResponseComesBeforeItsBody,
    TheReceiverCanStopTheTransfer);

}  // namespace pivane::platform::contract
