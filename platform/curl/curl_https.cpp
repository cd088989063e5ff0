/*
 * Carries out one blocking HTTPS request per call on a fresh libcurl handle. perform checks the
 * address, sets the options and runs the transfer, during which curl calls on_header and on_body;
 * these collect the response in a Transfer on perform's stack and note why they ended it. When
 * curl reports an error, failure combines its code with those notes into an HttpsError. libcurl's
 * global setup comes before the first handle, and its outcome is shared by all requests.
 */
#include "platform/curl/curl_https.hpp"
#include "platform/program.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace pivane::platform::curl {

namespace {

// The largest chunk handed to a body receiver, and curl's receive buffer.
constexpr long kChunkBytes = 64 * 1024;

HttpsError https_error(HttpsErrorKind kind, std::string description) {
  return HttpsError{.kind = kind, .description = std::move(description)};
}

// curl_global_init is not thread-safe and must run once before any handle exists.
const std::optional<HttpsError>& global_init_failure() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept as well: later requests get the same error and setup is not tried again.
  static const std::optional<HttpsError> failure = []() -> std::optional<HttpsError> {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code == CURLE_OK) return std::nullopt;
    return https_error(HttpsErrorKind::Setup, curl_easy_strerror(code));
  }();
  return failure;
}

// Frees the handle on each way out of perform, early returns included.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UniqueEasy = std::unique_ptr<CURL, EasyDeleter>;
using UniqueList = std::unique_ptr<curl_slist, ListDeleter>;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i] >= 'A' && url[i] <= 'Z' ? char(url[i] - 'A' + 'a') : url[i];
    if (c != kScheme[i]) return false;
  }
  return true;
}

// The header lines of a request, or none when memory ran out.
std::optional<UniqueList> header_list(const std::vector<HttpHeader>& given) {
  UniqueList list;
  auto add = [&](const std::string& line) {
    // curl_slist_append copies the line and returns the head of the list. On failure the old list
    // is untouched and still owned. On success the head is usually the old one, so ownership is
    // released before the reset, which would otherwise free the list just extended.
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) return false;
    (void)list.release();
    list.reset(longer);
    return true;
  };
  for (const auto& header : given)
    if (!add(header.name + ": " + header.value)) return std::nullopt;
  // Only what the caller gives is sent: curl's own Accept, the form Content-Type of a POST
  // and Expect: 100-continue are switched off unless the caller names them.
  const HttpHeaders names(given);
  // A name followed by a colon and no value tells curl to leave that header out.
  for (std::string_view name : {"Accept", "Expect", "Content-Type"})
    if (!names.get(name) && !add(std::string(name) + ":")) return std::nullopt;
  return list;
}

std::string_view trim(std::string_view text) {
  // Carriage return and line feed count as space, so the bare line that ends a response head trims
  // to nothing. The result is a view into the text passed in.
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The state of one request, shared with curl's callbacks.
struct Transfer {
  // Both references are borrowed. That holds because curl_easy_perform returns only when the
  // transfer is over, while request and options are still alive.
  const HttpsRequest& request;
  const CurlHttpsOptions& options;
  std::string body;
  // Body bytes accepted so far, counted whether they are kept in body or passed to a receiver.
  std::uint64_t received = 0;
  // Of the response being read; a new status line (a redirect's next hop) starts afresh.
  std::vector<HttpHeader> headers;
  CURL* easy = nullptr;
  // Set once the head of the response curl ends with (not an interim one, not a redirect it
  // follows) is complete.
  std::optional<std::uint16_t> final_status;
  // Keeps on_head to one call per request. The next three record why a callback ended the
  // transfer, which curl's own code would not tell.
  bool head_seen = false;
  bool too_large = false;
  bool stopped = false;
  std::optional<std::string> setup_failure;
};

// curl passes one complete header line per call, without a closing NUL, so the length must come
// from size and count.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // After a redirect from 302 to 200 the headers of the 302 are dropped here, and only those of
  // the 200 reach the caller.
  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.final_status.reset();
  } else if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // A 100 Continue has a head of its own, ended by a blank line, and must not be taken for the
    // answer.
    const bool interim = status < 200;
    // A 302 with a Location is a hop and leaves final_status empty; a 302 without one, or a 304,
    // is where curl stops and so is final.
    const bool followed =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        HttpHeaders(transfer.headers).get("Location").has_value();
    if (!interim && !followed) transfer.final_status = static_cast<std::uint16_t>(status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so a value may contain more. Repeated headers stay
    // separate items in the order received.
    transfer.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  // Any other count would make curl abort the transfer.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  // Written as a subtraction so that the sum cannot overflow; received never passes the cap, so it
  // cannot wrap either. With a cap of 100 and 90 received, a chunk of 10 is taken and one of 11 is
  // refused whole.
  const auto& cap = transfer.request.limits.max_body_bytes;
  // Returning fewer bytes than given makes curl end the transfer with a write error.
  if (cap && chunk.size() > *cap - transfer.received) {
    transfer.too_large = true;
    return 0;
  }
  transfer.received += chunk.size();
  if (transfer.request.on_head && !transfer.head_seen) {
    // Redirect bodies are skipped by curl, so the first chunk belongs to the final response.
    transfer.head_seen = true;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // The head is complete before the first body chunk comes, so the receiver sees the full
    // headers and can stop before any of the body is handed on.
    if (transfer.request.on_head(static_cast<std::uint16_t>(status),
                                 HttpHeaders(transfer.headers)) == BodyAction::Stop) {
      transfer.stopped = true;
      return 0;
    }
  }
  // A body given to a receiver is not kept, so the body in the response stays empty then.
  if (transfer.request.on_body) {
    if (transfer.request.on_body(chunk) == BodyAction::Stop) {
      transfer.stopped = true;
      return 0;
    }
  } else {
    transfer.body.append(chunk);
  }
  return chunk.size();
}

std::string openssl_error_text() {
  std::array<char, 256> text{};
  // Takes the oldest error of this thread's queue and clears the rest, so that a leftover cannot
  // be blamed on a later OpenSSL call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// Adds the extra CAs to the store curl has already filled with the system's roots.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // The callback is installed only when the option is set, so the optional holds a value here.
  const std::string& file = *transfer.options.extra_ca_file;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, file.c_str()) != 1) {
    // The text is kept because curl's code alone would not say which file failed or why;
    // failure_of prefers it.
    transfer.setup_failure =
        fmt::format("cannot load the CA file {}: {}", file, openssl_error_text());
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Separates faults of the peer's TLS from those of the local setup: a bad certificate from the
// server is Tls, an unreadable CA file is Setup. Codes not listed count as Transport.
HttpsErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpsErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpsErrorKind::Tls;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_NOT_BUILT_IN:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return HttpsErrorKind::Setup;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // only https is enabled, so only a redirect gets here
      return HttpsErrorKind::RedirectRefused;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpsErrorKind::TooLarge;
    default:
      return HttpsErrorKind::Transport;
  }
}

HttpsError failure_of(CURLcode code, const char* error_buffer, const Transfer& transfer);

HttpsError failure(CURLcode code, const char* error_buffer, const Transfer& transfer) {
  HttpsError error = failure_of(code, error_buffer, transfer);
  // Set even on failure if the final head had arrived: a body over the cap after a 200 still
  // reports 200, a refused connection reports none.
  error.status = transfer.final_status;
  return error;
}

HttpsError failure_of(CURLcode code, const char* error_buffer, const Transfer& transfer) {
  const auto& limits = transfer.request.limits;
  // The callbacks' notes come before curl's code, since a transfer they end shows up as a mere
  // write error. The cap can be dereferenced because both conditions arise only when one was set.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return https_error(
        HttpsErrorKind::TooLarge,
        fmt::format("the response body is larger than {} bytes", *limits.max_body_bytes));
  if (transfer.stopped)
    return https_error(HttpsErrorKind::Stopped, "the transfer was stopped by its receiver");
  if (transfer.setup_failure) return https_error(HttpsErrorKind::Setup, *transfer.setup_failure);
  if (code == CURLE_TOO_MANY_REDIRECTS)
    return https_error(HttpsErrorKind::RedirectRefused,
                       fmt::format("more than {} redirects", limits.max_redirects));
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // The refused hop never sent a status line, so these are still the headers of the redirect
    // itself.
    const HttpHeaders refused(transfer.headers);
    auto location = refused.get("Location");
    return https_error(HttpsErrorKind::RedirectRefused,
                       fmt::format("refused a redirect to {}: only https addresses are followed",
                                   location.value_or("another scheme")));
  }
  // The buffer starts zeroed, so an empty one means curl gave no detail and its general text for
  // the code is used.
  return https_error(kind_of(code), *error_buffer ? error_buffer : curl_easy_strerror(code));
}

}  // namespace

CurlHttpsClient::CurlHttpsClient(CurlHttpsOptions options) : options_(std::move(options)) {}

HttpsResult CurlHttpsClient::perform(const HttpsRequest& request) {
  if (const auto& init_failure = global_init_failure()) return std::unexpected(*init_failure);
  // Checked before a handle exists, so a plain http address fails without any network traffic.
  if (!is_https(request.url))
    return std::unexpected(
        https_error(HttpsErrorKind::Setup, fmt::format("not an https address: {}", request.url)));

  UniqueEasy easy(curl_easy_init());
  if (!easy)
    return std::unexpected(https_error(HttpsErrorKind::Setup, "cannot create a curl handle"));
  CURL* h = easy.get();
  Transfer transfer{.request = request, .options = options_, .easy = h};
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  auto headers = header_list(request.headers);
  if (!headers)
    return std::unexpected(
        https_error(HttpsErrorKind::Setup, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // curl copies the address but not the header list or the error buffer; both must live until the
  // transfer has ended.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  // Keeps curl from using signals for its timeouts, which would not be thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // The previous option covers the first address, this one each redirect; a hop to another scheme
  // ends with CURLE_UNSUPPORTED_PROTOCOL.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // The star matches every host, so connections go direct even where the environment names a
  // proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // This sets the lowest version accepted; a newer one may still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, beside the chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.extra_ca_file) {
    // A cached store would be filled once and reused without the callback's additions.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
  }

  const auto& limits = request.limits;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  // Covers the whole transfer, redirects included; without it only the connect and idle limits
  // apply.
  if (limits.total_deadline)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_deadline->count()));
  // Ends the transfer when its speed stays under the limit for the whole period, in seconds. curl
  // reports this as a timeout, like the deadlines.
  if (limits.idle_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(limits.idle_timeout->min_bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits.idle_timeout->period.count()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
  // Refuses by the announced length before any body is read; on_body catches bodies that announce
  // none. HEAD is left out because it announces the length of a body that is never sent.
  if (limits.max_body_bytes && request.method != HttpMethod::Head)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*limits.max_body_bytes));

  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets the body contain zero bytes. curl does not copy the data, so the
      // request must stay alive during the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }

  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunkBytes);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(h);
  // Whatever had arrived of the body is dropped on an error.
  if (code != CURLE_OK) return std::unexpected(failure(code, error_buffer.data(), transfer));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An error status such as 404 is still a result here; only a failed transfer becomes an
  // HttpsError.
  return HttpsResponse{.status = static_cast<std::uint16_t>(status),
                       .headers = HttpHeaders(std::move(transfer.headers)),
                       .body = std::move(transfer.body)};
}

}  // namespace pivane::platform::curl

namespace pivane::platform {

// Without a file the system's roots alone are used; a file adds to them and does not replace them.
std::unique_ptr<HttpsClient> open_https_client(const std::optional<std::string>& extra_ca_file) {
  return std::make_unique<curl::CurlHttpsClient>(curl::CurlHttpsOptions{extra_ca_file});
}

}  // namespace pivane::platform
