// The maker's website API: JSON posted over HTTPS to a path of the website host, and what
// comes back sorted into success or one of three failures, each with its sentence for the
// user. A client is made for one call and dropped after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "platform/https.hpp"

namespace pivane::feedback {

// Connect 15 s; 30 s for the whole call, name resolution, redirects and the reply included;
// five redirects, each only to https (the port follows no other scheme), since the bodies
// carry diagnostics.
platform::HttpsLimits website_limits();

struct WebsiteClient {
  std::string host;  // the website host, as the sentences name it
  std::string base;  // "https://" + host, no trailing slash
  platform::HttpsClient* agent = nullptr;
  platform::HttpsLimits limits;
};

// No HTTP status came back: resolution, connection, TLS, the deadline, the redirect limit
// or a malformed reply.
struct Unreachable {
  std::string cause;
};
// The server answered 400 or above.
struct Refused {
  std::uint16_t status = 0;
  std::string reason;
  std::string error;
};
// Anything else; here the TLS set-up.
struct Unexpected {
  std::string cause;
};
using WebsiteError = std::variant<Unreachable, Refused, Unexpected>;

// For logs: the kind with its cause, or the status with the reason. Texts from the server
// are escaped so they cannot forge or break a log line.
std::string describe_website_error(const WebsiteError& error);

// The body that comes with an error status.
struct RefusalReply {
  std::string error;
  std::string reason;
  bool operator==(const RefusalReply&) const = default;
};
// An object (missing keys empty, other keys ignored) or an array of at most two texts in the
// order error, reason; any other body, a repeated key or a value that is no text gives both
// texts empty.
RefusalReply deserialize_refusal_reply(std::string_view body);

// The TLS set-up happens per request inside the HTTPS port, so making the client cannot
// fail here; a set-up failure surfaces from the call as Unexpected ("TLS init: ...").
WebsiteClient build_website_agent(platform::HttpsClient& https, std::string_view website_host);

// POSTs `body` as compact JSON with Content-Type "application/json" and no other header of
// our own. A status below 400 is the reply; its body is not read (the reply's body is
// empty). The body of a refusal is read up to 64 KiB for its texts.
[[nodiscard]] std::expected<platform::HttpsResponse, WebsiteError> post_website_json(
    const WebsiteClient& client, std::string_view path, const json::Json& body);

// The sentence the user reads. A server's own error text is passed on exactly, as plain text.
std::string website_error_text(const WebsiteError& error, std::string_view website_host);

}  // namespace pivane::feedback
