// HTTPS requests to the maker's servers. Only https addresses are fetched and followed, TLS
// 1.2 is the lowest version, and the server's certificate and host name are always verified:
// there is deliberately no setting that relaxes this. A test CA is trusted only through the
// adapter's configuration (an extra CA file), never per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace pivane::platform {

enum class HttpMethod { Get, Head, Post };

struct HttpHeader {
  std::string name;
  std::string value;
};

// Response header fields in the order received; names compare case-insensitively.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  explicit HttpHeaders(std::vector<HttpHeader> fields) : fields_(std::move(fields)) {}

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& field : fields_)
      if (ascii_iequals(field.name, name)) return field.value;
    return std::nullopt;
  }
  // Content-Length as an unsigned decimal number (a leading "+" allowed); none when absent,
  // empty, not all digits or above 2^64 - 1.
  std::optional<std::uint64_t> content_length() const;
  const std::vector<HttpHeader>& fields() const { return fields_; }

 private:
  // Header names are ASCII tokens, so no Unicode case mapping is wanted here.
  static bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  std::vector<HttpHeader> fields_;
};

// Reads an unsigned 64-bit decimal number as Content-Length is written.
inline std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

inline std::optional<std::uint64_t> HttpHeaders::content_length() const {
  auto value = get("Content-Length");
  if (!value) return std::nullopt;
  return parse_content_length(*value);
}

// What the receiver of a streamed body wants next.
enum class BodyAction { Continue, Stop };

struct HttpsLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // The whole request: name resolution, connection, redirects and the body.
  std::optional<std::chrono::milliseconds> total_deadline;
  // A transfer slower than `min_bytes_per_second` for `period` counts as stalled.
  struct Idle {
    std::uint32_t min_bytes_per_second = 1;
    std::chrono::seconds period{30};
  };
  std::optional<Idle> idle_timeout;
  // Redirects followed; one more is refused.
  unsigned max_redirects = 5;
  // The largest body taken; a larger one fails the request.
  std::optional<std::uint64_t> max_body_bytes;
};

struct HttpsRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as given; the client adds none of its own beyond what HTTP itself needs (Host,
  // Content-Length).
  std::vector<HttpHeader> headers;
  std::string body;
  HttpsLimits limits;
  // When set, the body is handed over in chunks of at most 64 KiB as it arrives instead of
  // being collected; Stop ends the transfer with HttpsErrorKind::Stopped.
  std::function<BodyAction(std::string_view chunk)> on_body;
  // With `on_body`: called once with the final response's status and header fields, before
  // its first body chunk (so never for an empty body); Stop ends the transfer as above.
  std::function<BodyAction(std::uint16_t status, const HttpHeaders& headers)> on_head;
};

// Any status the server answered with, 4xx and 5xx included: those are not errors here.
struct HttpsResponse {
  std::uint16_t status = 0;
  // Of the final response, after redirects.
  HttpHeaders headers;
  // Empty when the request streamed its body to `on_body`.
  std::string body;
};

enum class HttpsErrorKind {
  Setup,            // the client could not be made ready (TLS set-up, the CA file)
  Connect,          // name resolution or the connection
  Tls,              // the handshake or the server's certificate
  Transport,        // the exchange broke off or the reply was malformed
  Timeout,          // the connect time-out, the total deadline or the idle time-out
  TooLarge,         // the body is over `max_body_bytes`
  RedirectRefused,  // too many redirects, or one to an address that is not https
  Stopped,          // `on_body` asked to stop
};

struct HttpsError {
  HttpsErrorKind kind = HttpsErrorKind::Transport;
  // The client library's own wording, for callers to put after their prefix.
  std::string description;
  // The final response's status when the failure came after its head had arrived (a body
  // that broke off or stalled): what the server answered is known even so.
  std::optional<std::uint16_t> status;

  Error to_error() const { return Error(description); }
};

using HttpsResult = std::expected<HttpsResponse, HttpsError>;

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Performs one request on the calling thread and returns once it has ended. Safe to call
  // from several threads at once; requests share nothing.
  [[nodiscard]] virtual HttpsResult perform(const HttpsRequest& request) = 0;
};

}  // namespace pivane::platform
