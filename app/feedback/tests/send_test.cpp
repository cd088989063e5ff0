/*
 * Checks the way of a feedback report from the typed form to the website. A request is first
 * validated into a submission, the submission is written as compact JSON, and that text is posted
 * to a local TLS test server, whose recorded requests show what really arrived. Failures come back
 * as a sentence for the user, and the log captured by the fixture shows the technical reason where
 * one is written. One test also joins the steps before it: building the redacted attachment,
 * picking the ticked parts, then validating and sending.
 */
#include "app/feedback/send.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/feedback/attachment.hpp"
#include "app/feedback/form.hpp"
#include "app/feedback/redact.hpp"
#include "app/feedback/tests/feedback_machine.hpp"
#include "app/feedback/website.hpp"

namespace pivane::feedback {
namespace {

using platform::testing::TestRoute;
using ::testing::StartsWith;

// Shared by the tests below. The driver version is left unset on purpose, so that the JSON form
// has to show it as null.
const FeedbackDetails kDetails{.app_version = "1.3.0",
                               .service_version = "1.3.0",
                               .architecture = "x64",
                               .windows = "11",
                               .windows_build = 22631,
                               .days_installed = 12,
                               .onboarding_finished = true,
                               .rule_count = 4};
// kDetails as it must appear in a body. Members are sorted by name, not by their order in the
// struct, so the two constants have to be changed together.
constexpr std::string_view kDetailsJson =
    R"({"appVersion":"1.3.0","architecture":"x64","daysInstalled":12,"driverVersion":null,)"
    R"("onboardingFinished":true,"ruleCount":4,"serviceVersion":"1.3.0","windows":"11","windowsBuild":22631})";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FeedbackValidation, TheFirstFaultWinsAndTheRestIsTrimmed) {
  // 4000 characters, 1000 of them outside the Basic Multilingual Plane: 7000 bytes, 5000 UTF-16
  // units.
  const std::string full = repeat("a😀bc", 1000);
  // A row with a refusal doesn't look at the kept values. In an accepted row they hold what must
  // be left after trimming.
  struct Case {
    std::string message;
    std::string email;
    std::string refusal;  // empty: accepted
    std::string kept_message = {};
    std::optional<std::string> kept_email = {};
  };
  // The message is judged before the email, so a blank message with a bad address reports the
  // message. Trimming comes before counting: full passes with spaces around it, while one more
  // character of any width is refused. Unicode spaces are trimmed as well, and an email that is
  // blank afterwards becomes unset. An address needs exactly one @, something before it, a dot
  // somewhere after it and no whitespace inside. That is loose on purpose of neither dot position:
  // "a@.b" passes, but "ada.x@example" fails because its dot comes before the @.
  const std::vector<Case> cases = {
      {" \t\r\n ", "not an address", "Please write a message."},
      {"\u00a0\u3000\u2028", "", "Please write a message."},
      {"", "a@b.c", "Please write a message."},
      {full, "", "", full},
      {"\u3000 " + full + "\n\u00a0", "", "", full},
      {full + "x", "", "Please keep it under 4000 characters."},
      {full + "😀", "bad", "Please keep it under 4000 characters."},
      {"hi", " \t\u00a0 ", "", "hi", std::nullopt},
      {" hi ", "  ada@example.org ", "", "hi", "ada@example.org"},
      {"hi", "\u3000ada@example.org\u00a0", "", "hi", "ada@example.org"},
      {"hi", "a@.b", "", "hi", "a@.b"},
      {"hi", "a@b.", "", "hi", "a@b."},
      {"hi", "ada.example.org", "Please enter a valid email address, or leave it empty."},
      {"hi", "ada@@example.org", "Please enter a valid email address, or leave it empty."},
      {"hi", "a@b@example.org", "Please enter a valid email address, or leave it empty."},
      {"hi", "@example.org", "Please enter a valid email address, or leave it empty."},
      {"hi", "ada@example", "Please enter a valid email address, or leave it empty."},
      {"hi", "ada.x@example", "Please enter a valid email address, or leave it empty."},
      {"hi", "ada lovelace@example.org", "Please enter a valid email address, or leave it empty."},
      {"hi", "ada\u00a0lovelace@example.org",
       "Please enter a valid email address, or leave it empty."},
      {"hi", "ada@exa\tmple.org", "Please enter a valid email address, or leave it empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("message of {} bytes, email \"{}\"", c.message.size(), c.email));
    auto result = validate_feedback_form(FeedbackRequest{.message = c.message, .email = c.email},
                                         kDetails, std::nullopt);
    // A refused row has no submission to look at, so the loop moves on before the result is
    // dereferenced.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, c.kept_message);
    EXPECT_EQ(result->email, c.kept_email);
  }
}

TEST(FeedbackValidation, TheSubmissionCarriesTopicDetailsAndAttachment) {
  const json::Json attachment{{"rules", {{"version", 4}}}};
  auto result = validate_feedback_form(
      FeedbackRequest{.topic = FeedbackTopic::Idea, .message = "More themes", .email = ""},
      kDetails, attachment);
  ASSERT_TRUE(result);
  // The expected submission sets no email, so the empty string in the request has to arrive as
  // unset rather than as empty text.
  EXPECT_EQ(*result, (FeedbackSubmission{.topic = FeedbackTopic::Idea,
                                         .message = "More themes",
                                         .details = kDetails,
                                         .attachment = attachment}));
}

TEST(FeedbackBody, FiveMembersInByteOrderWithNullsNeverLeftOut) {
  // Just the message and details are set here. The other three members must still be written, as
  // null.
  EXPECT_EQ(
      feedback_body_text(FeedbackSubmission{.message = "hi", .details = kDetails}),
      fmt::format(R"({{"attachment":null,"details":{},"email":null,"message":"hi","topic":null}})",
                  kDetailsJson));
  // The attachment's members are given out of order, settings before appState and theme before
  // activity, so that the sorting has to show at both levels.
  const FeedbackSubmission full{
      .topic = FeedbackTopic::NotWorking,
      .message = "Line one\nsays \"no\" 😀",
      .email = "ada@example.org",
      .details = kDetails,
      .attachment =
          json::Json{{"settings", {{"theme", "dark"}, {"activity", 1}}}, {"appState", nullptr}}};
  EXPECT_EQ(feedback_body_text(full),
            fmt::format(
                R"({{"attachment":{{"appState":null,"settings":{{"activity":1,"theme":"dark"}}}},)"
                R"("details":{},"email":"ada@example.org","message":"Line one\nsays \"no\" 😀",)"
                R"("topic":"not_working"}})",
                kDetailsJson));
}

// Ties a sender to the fixture's HTTPS client and test server, and keeps the submission beside the
// body it must produce. A change to one has to be made in the other as well.
class SendFeedback : public testing::FeedbackMachine {
 protected:
  FeedbackSender sender() { return FeedbackSender{.https = https, .website_host = server.host()}; }
  FeedbackSubmission submission() {
    return FeedbackSubmission{.topic = FeedbackTopic::Question,
                              .message = "Does it work with Wi-Fi?",
                              .email = "ada@example.org",
                              .details = kDetails};
  }
  std::string expected_body() {
    return fmt::format(R"({{"attachment":null,"details":{},"email":"ada@example.org",)"
                       R"("message":"Does it work with Wi-Fi?","topic":"question"}})",
                       kDetailsJson);
  }
  std::string unreachable() {
    return fmt::format("Pivane couldn't reach {}. Check your internet connection and try again.",
                       server.host());
  }
};

TEST_F(SendFeedback, TheServerReceivesTheExactCompactBody) {
  // The reply is a 201 with an unrelated body, which must count as sent just like a 200.
  server.route("/api/feedback/app", TestRoute::text(201, R"({"anything":"goes"})"));
  auto sent = send_feedback(sender(), submission());
  ASSERT_TRUE(sent) << sent.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/feedback/app");
  EXPECT_EQ(requests[0].body, expected_body());
  EXPECT_THAT(requests[0].headers, ::testing::Contains(std::pair<std::string, std::string>{
                                       "Content-Type", "application/json"}));
  // The exact count makes the test fail if the HTTP library adds a header of its own accord.
  EXPECT_EQ(requests[0].headers.size(), 3u);  // with Host and Content-Length
  EXPECT_TRUE(logs().empty());
}

// What the form built, the parts the user left ticked, and what reaches the website: only
// those entries, in the form's order, redacted as the preview showed them.
TEST_F(SendFeedback, OnlyTheTickedPartsOfTheFormsAttachmentAreSent) {
  server.route("/api/feedback/app", TestRoute::text(200, ""));
  // The user name is hidden in the settings and the log, and the PC name in the log, so the checks
  // at the end have something to miss if redaction fails.
  AttachmentSources sources;
  sources.settings = R"({"theme": "dark", "note": "C:\\Users\\ada\\Desktop"})";
  sources.app_state = R"({"onboarding_complete": true})";
  sources.service_log = "[1] Started on ADA-PC as ada\n";
  const RedactionNames names = {.user_name = "ada", .pc_name = "ADA-PC"};
  const FeedbackAttachment built = build_feedback_attachment({}, {}, sources, names, 0);
  const std::optional<std::vector<AttachmentEntry>> kept = built.entries;
  // Ticked in the opposite order to the form's, so the comparison below fails if the ticked order
  // decides.
  const std::vector<PartKind> ticked = {PartKind::ServiceLog, PartKind::Settings};
  auto accepted = validate_feedback_form(FeedbackRequest{.message = "hi", .include_parts = ticked},
                                         kDetails, chosen_attachment(kept, ticked));
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(send_feedback(sender(), std::move(*accepted)));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Json body = json::Json::parse(requests[0].body);
  // The expected array is taken from the built entries, in their order, so it holds the redacted
  // content and not the raw sources.
  json::Json expected = json::Json::array();
  for (const AttachmentEntry& entry : built.entries)
    if (entry.kind == PartKind::Settings || entry.kind == PartKind::ServiceLog)
      expected.push_back(entry.entry);
  // Makes sure both ticked parts were really built, so that the comparison covers two entries.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(body["attachment"], expected);
  // Settings come first in the form's order. Their note held a path under the profile of ada,
  // which must be gone.
  EXPECT_EQ(body["attachment"][0]["content"].dump().find("ada"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("ADA-PC"), std::string::npos);
  EXPECT_EQ(requests[0].body, json::Json(body).dump());  // compact, members in byte order
}

TEST_F(SendFeedback, ARefusalGivesTheServersTextOrTheFixedSentence) {
  struct Case {
    unsigned status;
    std::string body;
    std::string sentence;
    std::string log;
  };
  // The server's own error text goes to the user, while its reason goes to the log alone. Without
  // such text the status picks the sentence: 503 says something went wrong, and 404 is reported as
  // if the site couldn't be reached.
  const std::vector<Case> cases = {
      {422, R"({"error":"Please add a few more words.","reason":"too_short"})",
       "Please add a few more words.", "Refused with status 422: too_short"},
      {503, "", fmt::format("Something went wrong on {}. Try again in a moment.", server.host()),
       "Refused with status 503: no reason given"},
      {404, "Not Found", unreachable(), "Refused with status 404: no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new capture for each row, installed before sending, lets the check below expect exactly
    // one log line.
    log::install(capture = std::make_shared<rules::testing::LogCapture>(),
                 log::Filter::parse("info"));
    server.route("/api/feedback/app", TestRoute::text(c.status, c.body));
    auto sent = send_feedback(sender(), submission());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.sentence);
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "WARN pivane::core::feedback::send: Sending feedback failed: " + c.log}));
  }
}

TEST_F(SendFeedback, AnUnreachableHostAndAPlainHttpRedirectGiveTheUnreachableSentence) {
  // Same host and path, but without TLS. The client must refuse to follow a redirect there, or the
  // report would travel unencrypted.
  const std::string plain = fmt::format("http://{}/api/feedback/app", server.host());
  server.route("/api/feedback/app", TestRoute::redirect(307, plain));
  auto redirected = send_feedback(sender(), submission());
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), unreachable());
  // One request in all: the redirect's target was not asked.
  EXPECT_EQ(server.requests().size(), 1u);

  std::string gone_host;
  {
    // This server lives just long enough to give an address. It is destroyed at the end of the
    // block, before the send, so nothing answers there any more.
    platform::testing::TlsTestServer gone;
    gone_host = gone.host();
  }
  auto unreached =
      send_feedback(FeedbackSender{.https = https, .website_host = gone_host}, submission());
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error(),
            fmt::format("Pivane couldn't reach {}. Check your internet connection and try again.",
                        gone_host));

  const auto lines = logs();
  // One line for each failure, in the order of the two sends. The rest of each line depends on the
  // system's error text, so just the beginning is compared.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      StartsWith("WARN pivane::core::feedback::send: Sending feedback failed: Unreachable: "));
  // The log names the address that was refused, which the user's sentence doesn't mention.
  EXPECT_THAT(lines[0], ::testing::HasSubstr(plain));
  EXPECT_THAT(
      lines[1],
      StartsWith("WARN pivane::core::feedback::send: Sending feedback failed: Unreachable: "));
}

// The head is the answer: a reply that breaks off or stalls after it still says whether the
// report was taken.
TEST_F(SendFeedback, AReplyThatStopsAfterItsHeadIsJudgedByItsStatus) {
  struct Case {
    const char* name;
    TestRoute route;
    std::optional<std::string> sentence;  // none: sent
  };
  // Both replies promise 50 bytes and break off, after none and after five. The 200 still counts
  // as sent, and the 503 still gives its own sentence instead of the unreachable one.
  const std::vector<Case> cases = {
      {"a success cut off", TestRoute{.status = 200, .body = std::string(50, 'x'), .cut_after = 0},
       std::nullopt},
      {"a refusal cut off", TestRoute{.status = 503, .body = std::string(50, 'x'), .cut_after = 5},
       fmt::format("Something went wrong on {}. Try again in a moment.", server.host())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/api/feedback/app", c.route);
    auto sent = send_feedback(sender(), submission());
    // Turns success into nullopt and failure into its sentence, so one comparison covers both
    // outcomes.
    EXPECT_EQ(sent ? std::nullopt : std::optional<std::string>(sent.error()), c.sentence);
  }
  // A success that stalls after its head, under a short deadline so the test need not wait.
  server.route("/api/feedback/app", TestRoute{.body = std::string(50, 'x'), .stall_after = 0});
  // Goes one layer below send_feedback, because the deadline is set on the website client itself.
  WebsiteClient client = build_website_agent(https, server.host());
  client.limits.total_deadline = std::chrono::seconds(5);
  auto reply = post_website_json(client, kFeedbackPath, json::Json::object());
  // Running into the deadline while waiting for the body must not turn into an error, since the
  // status has already arrived.
  ASSERT_TRUE(reply) << describe_website_error(reply.error());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(SendFeedback, AClientThatCannotBeSetUpIsNotLogged) {
  // A certificate file that doesn't exist keeps the client from being set up at all.
  platform::curl::CurlHttpsClient broken{
      platform::curl::CurlHttpsOptions{.extra_ca_file = "/nonexistent/ca.pem"}};
  // The server is ready to accept the report, so the empty request list at the end proves that the
  // failure came before anything was sent.
  server.route("/api/feedback/app", TestRoute::text(200, ""));
  auto sent =
      send_feedback(FeedbackSender{.https = broken, .website_host = server.host()}, submission());
  ASSERT_FALSE(sent);
  // This sentence differs from the unreachable one, because checking the internet connection
  // wouldn't help here.
  EXPECT_EQ(sent.error(), fmt::format("Something went wrong talking to {}. Try again in a moment.",
                                      server.host()));
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace pivane::feedback
