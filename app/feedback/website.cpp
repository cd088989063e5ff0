#include "app/feedback/website.hpp"

#include <fmt/format.h>

#include <array>

#include "common/json_records.hpp"
#include "common/overloaded.hpp"
#include "common/text.hpp"

namespace pivane::feedback {
namespace {

constexpr std::size_t kMaxRefusalBytes = 64 * 1024;

// The compact form; a text that is not valid UTF-8 is written with U+FFFD rather than
// failing the whole report.
std::string compact(const json::Json& value) {
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

platform::HttpsLimits website_limits() {
  return platform::HttpsLimits{.connect_timeout = std::chrono::seconds(15),
                               .total_deadline = std::chrono::seconds(30),
                               .max_redirects = 5};
}

std::string describe_website_error(const WebsiteError& error) {
  return std::visit(Overloaded{
                        [](const Unreachable& e) {
                          return fmt::format("Unreachable: {}", text::escape_for_log(e.cause));
                        },
                        [](const Refused& e) {
                          return fmt::format("Refused with status {}: {}", e.status,
                                             e.reason.empty() ? std::string("no reason given")
                                                              : text::escape_for_log(e.reason));
                        },
                        [](const Unexpected& e) {
                          return fmt::format("Unexpected: {}", text::escape_for_log(e.cause));
                        },
                    },
                    error);
}

RefusalReply deserialize_refusal_reply(std::string_view body) {
  using namespace json::records;
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"error", false, true}, {"reason", false, true}}};
  if (!text::is_valid_utf8(body)) return {};
  auto reply = read_document<RefusalReply>(
      body,
      [](TextSource& s) {
        RefusalReply r;
        read_record(s, "struct RefusalReply", kFields,
                    [&](std::size_t i) { (i == 0 ? r.error : r.reason) = read_text(s); });
        return r;
      },
      kUnboundedDepth);
  return reply.value_or(RefusalReply{});
}

WebsiteClient build_website_agent(platform::HttpsClient& https, std::string_view website_host) {
  return WebsiteClient{.host = std::string(website_host),
                       .base = "https://" + std::string(website_host),
                       .agent = &https,
                       .limits = website_limits()};
}

std::expected<platform::HttpsResponse, WebsiteError> post_website_json(const WebsiteClient& client,
                                                                       std::string_view path,
                                                                       const json::Json& body) {
  // The head of the final reply decides: a success is not read further, a refusal is read
  // up to kMaxRefusalBytes, which is far more than any error text needs.
  std::optional<std::uint16_t> status;
  platform::HttpHeaders headers;
  std::string refusal_body;
  // 1. and 2.
  auto response = client.agent->perform(platform::HttpsRequest{
      .method = platform::HttpMethod::Post,
      .url = client.base + std::string(path),
      .headers = {{"Content-Type", "application/json"}},
      .body = compact(body),
      .limits = client.limits,
      .on_body =
          [&](std::string_view chunk) {
            refusal_body.append(chunk.substr(0, kMaxRefusalBytes - refusal_body.size()));
            return refusal_body.size() < kMaxRefusalBytes ? platform::BodyAction::Continue
                                                          : platform::BodyAction::Stop;
          },
      .on_head =
          [&](std::uint16_t code, const platform::HttpHeaders& fields) {
            status = code;
            headers = fields;
            return code < 400 ? platform::BodyAction::Stop : platform::BodyAction::Continue;
          }});
  if (!response && response.error().kind == platform::HttpsErrorKind::Stopped && status)
    response = platform::HttpsResponse{.status = *status, .headers = std::move(headers)};
  // A reply that broke off or stalled after its head still answered: a sent report is sent,
  // a refusal refused.
  if (!response && response.error().kind != platform::HttpsErrorKind::Setup &&
      response.error().status)
    response = platform::HttpsResponse{.status = *response.error().status};
  // 3. The port makes its TLS context per request, so a set-up failure shows up here.
  if (!response) {
    if (response.error().kind == platform::HttpsErrorKind::Setup)
      return std::unexpected(Unexpected{.cause = "TLS init: " + response.error().description});
    return std::unexpected(Unreachable{.cause = response.error().description});
  }
  // 4.
  if (response->status >= 400) {
    RefusalReply reply = deserialize_refusal_reply(refusal_body);
    return std::unexpected(Refused{.status = response->status,
                                   .reason = std::move(reply.reason),
                                   .error = std::move(reply.error)});
  }
  // 5. The body, if any, was left unread.
  return std::move(*response);
}

std::string website_error_text(const WebsiteError& error, std::string_view website_host) {
  const auto unreachable = [&] {
    return fmt::format("Pivane couldn't reach {}. Check your internet connection and try again.",
                       website_host);
  };
  return std::visit(Overloaded{
                        [&](const Unreachable&) { return unreachable(); },
                        [&](const Refused& e) {
                          if (!e.error.empty()) return e.error;
                          if (e.status >= 500 && e.status <= 599)
                            return fmt::format("Something went wrong on {}. Try again in a moment.",
                                               website_host);
                          return unreachable();
                        },
                        [&](const Unexpected&) {
                          return fmt::format(
                              "Something went wrong talking to {}. Try again in a moment.",
                              website_host);
                        },
                    },
                    error);
}

}  // namespace pivane::feedback
