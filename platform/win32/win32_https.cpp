#include "platform/win32/win32_https.hpp"

#include <windows.h>
// after windows.h
#include <wincrypt.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The largest chunk handed to a body receiver, and the read buffer.
constexpr DWORD kChunkBytes = 64 * 1024;

HttpsError https_error(HttpsErrorKind kind, std::string description) {
  return HttpsError{.kind = kind, .description = std::move(description)};
}

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using UniqueStore = std::unique_ptr<void, StoreCloser>;

struct CertificateCloser {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using UniqueCertificate = std::unique_ptr<const CERT_CONTEXT, CertificateCloser>;

struct ChainCloser {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using UniqueChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

bool is_https(std::string_view url) { return starts_with_nocase(url, "https://"); }

// A reference that names its own scheme ("http:", "ftp:") rather than being relative.
bool has_scheme(std::string_view ref) {
  auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(ref[0])) return false;
  for (char c : ref.substr(1, colon - 1))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string trim_message(std::wstring_view text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  return narrow(text);
}

// WinHTTP's wording for its own codes lives in winhttp.dll; other codes are the system's.
std::string message_of(DWORD code) {
  wchar_t* text = nullptr;
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_FROM_SYSTEM | (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD n =
      FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n && text ? trim_message(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  if (out.empty()) return fmt::format("WinHTTP error {}", code);
  return fmt::format("{} (error {})", out, code);
}

HttpsErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpsErrorKind::Connect;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpsErrorKind::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpsErrorKind::Tls;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_PARAMETER:
      return HttpsErrorKind::Setup;
    default:
      return HttpsErrorKind::Transport;
  }
}

// Why WinHTTP refused the server's certificate, from the flags of its secure-failure notice.
std::string certificate_problems(DWORD flags) {
  static constexpr std::pair<DWORD, const char*> kProblems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "issued by a CA that is not trusted"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "issued for another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "not for server authentication"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "of unknown revocation state"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "malformed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "refused by the secure channel"},
  };
  std::string out;
  for (const auto& [flag, text] : kProblems)
    if (flags & flag) out += (out.empty() ? "" : ", ") + std::string(text);
  return out;
}

// The certificates of a PEM file in a memory store.
std::expected<UniqueStore, std::string> load_ca_file(const std::string& file) {
  std::ifstream in(std::filesystem::path(wide(file)), std::ios::binary);
  if (!in) return std::unexpected(std::string("the file cannot be opened"));
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the file cannot be read"));
  UniqueStore store(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return std::unexpected(message_of(GetLastError()));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const auto end = pem.find(kEnd, at);
    if (end == std::string::npos)
      return std::unexpected(std::string("a certificate is not closed"));
    const std::string_view block(pem.data() + at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      return std::unexpected(message_of(GetLastError()));
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                              nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()), size,
                                          CERT_STORE_ADD_ALWAYS, nullptr))
      return std::unexpected(message_of(GetLastError()));
    ++count;
    at = end + kEnd.size();
  }
  if (count == 0) return std::unexpected(std::string("it holds no PEM certificate"));
  return store;
}

// What one request handle's notices told, for the call that is waiting on it.
struct Exchange {
  HCERTSTORE extra_cas = nullptr;
  std::wstring host;
  bool connected = false;  // the TCP connection is up
  bool secured = false;    // the handshake is done and the request is about to go out
  DWORD secure_failure = 0;
  std::optional<std::string> refused;  // our own check of the chain failed
  bool closed_by_check = false;        // the check closed the request handle
};

// Whether the chain the server sent leads to a root of the system's or of the extra CAs,
// and names the host. Empty when it does.
std::optional<std::string> check_server_chain(HINTERNET request, const Exchange& exchange) {
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
    return "the server's certificate cannot be read: " + message_of(GetLastError());
  UniqueCertificate cert(raw);

  // The server's own intermediates and the extra CAs, as the chain's supporting stores.
  UniqueStore supporting(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!supporting || !CertAddStoreToCollection(supporting.get(), cert->hCertStore, 0, 0) ||
      !CertAddStoreToCollection(supporting.get(), exchange.extra_cas, 0, 0))
    return "cannot gather the certificates to check: " + message_of(GetLastError());
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, supporting.get(), &para, 0, nullptr,
                               &raw_chain))
    return "cannot build the server's certificate chain: " + message_of(GetLastError());
  UniqueChain chain(raw_chain);

  // A root the system does not trust is accepted only when it is one of the extra CAs and
  // nothing else is wrong with the chain.
  bool extra_root = false;
  if (chain->TrustStatus.dwErrorStatus == CERT_TRUST_IS_UNTRUSTED_ROOT && chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (PCCERT_CONTEXT found = CertFindCertificateInStore(exchange.extra_cas, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, root, nullptr)) {
      CertFreeCertificateContext(found);
      extra_root = true;
    }
  }
  std::wstring host = exchange.host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = host.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = extra_root ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    return "cannot check the server's certificate chain: " + message_of(GetLastError());
  if (status.dwError != 0)
    return "the server's certificate was refused: " + message_of(status.dwError);
  return std::nullopt;
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (!exchange) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      exchange->connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) exchange->secure_failure = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      exchange->secured = true;
      if (!exchange->extra_cas || exchange->closed_by_check) break;
      if ((exchange->refused = check_server_chain(handle, *exchange))) {
        // Closing the handle before this notice returns is what keeps the request (and its
        // body) from reaching a server that failed the check.
        exchange->closed_by_check = true;
        WinHttpCloseHandle(handle);
      }
      break;
    default:
      break;
  }
}

// The total deadline and the waits it leaves.
class Deadline {
 public:
  explicit Deadline(std::optional<milliseconds> total)
      : total_(total), end_(total ? std::optional(steady_clock::now() + *total) : std::nullopt) {}

  bool passed() const { return end_ && steady_clock::now() >= *end_; }
  // Whether what is left of the deadline is shorter than `limit`, so that a wait timed by
  // wait(limit) that runs out is the deadline's doing. Decided before the wait: a timer may
  // fire a little before the clock agrees it is due.
  bool binds(std::optional<milliseconds> limit) const {
    return end_ && (!limit || *end_ - steady_clock::now() <= *limit);
  }
  // The time-out for the next wait: what is left of the deadline, capped by `limit`;
  // -1 (no time-out) when neither applies.
  int wait(std::optional<milliseconds> limit) const {
    std::optional<milliseconds> left = limit;
    if (end_) {
      auto remaining = std::chrono::duration_cast<milliseconds>(*end_ - steady_clock::now());
      remaining = std::max(remaining, milliseconds(1));
      left = left ? std::min(*left, remaining) : remaining;
    }
    if (!left) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(left->count(), 1, INT_MAX));
  }
  HttpsError error() const {
    return https_error(
        HttpsErrorKind::Timeout,
        fmt::format("the request took longer than its deadline of {} ms", total_->count()));
  }

 private:
  std::optional<milliseconds> total_;
  std::optional<steady_clock::time_point> end_;
};

// One request and its response head; the body is read by the caller.
struct Hop {
  // Declared first so that it outlives the handles whose notices hold its address.
  std::unique_ptr<Exchange> exchange;
  UniqueInternet connection;
  UniqueInternet request;
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;

  ~Hop() {
    // The check may have closed the request already; it must not be closed twice.
    if (exchange && exchange->closed_by_check) (void)request.release();
  }
};

std::vector<HttpHeader> parse_raw_headers(std::wstring_view raw) {
  std::vector<HttpHeader> out;
  bool status_line = true;
  while (!raw.empty()) {
    auto end = raw.find(L"\r\n");
    std::wstring_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::wstring_view::npos ? raw.size() : end + 2);
    if (status_line) {
      status_line = false;
      continue;
    }
    auto colon = line.find(L':');
    if (colon == std::wstring_view::npos) continue;
    auto trim = [](std::wstring_view text) {
      constexpr std::wstring_view kSpace = L" \t";
      auto first = text.find_first_not_of(kSpace);
      if (first == std::wstring_view::npos) return std::wstring_view();
      return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    };
    out.push_back({narrow(trim(line.substr(0, colon))), narrow(trim(line.substr(colon + 1)))});
  }
  return out;
}

bool set_timeout(HINTERNET handle, DWORD option, int ms) {
  DWORD value = static_cast<DWORD>(ms);
  return WinHttpSetOption(handle, option, &value, sizeof value);
}

const wchar_t* verb_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return L"GET";
    case HttpMethod::Head:
      return L"HEAD";
    case HttpMethod::Post:
      return L"POST";
  }
  return L"GET";
}

struct HopRequest {
  std::string_view url;
  HttpMethod method;
  std::string_view body;
};

// Sends one request and reads its response head.
std::expected<std::unique_ptr<Hop>, HttpsError> open_hop(HINTERNET session, const HopRequest& what,
                                                         const HttpsRequest& request,
                                                         HCERTSTORE extra_cas,
                                                         const Deadline& deadline) {
  const std::wstring url = wide(what.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(https_error(HttpsErrorKind::Setup,
                                       fmt::format("not a usable https address: {}", what.url)));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment stays with the client.
  if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);
  if (target.empty() || target.front() != L'/') target.insert(0, 1, L'/');

  auto hop = std::make_unique<Hop>();
  hop->exchange = std::make_unique<Exchange>(Exchange{.extra_cas = extra_cas, .host = host});
  auto failed = [&](std::string_view what_failed) {
    const DWORD code = GetLastError();
    return std::unexpected(
        https_error(kind_of(code), fmt::format("{}: {}", what_failed, message_of(code))));
  };

  hop->connection.reset(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!hop->connection) return failed("opening the connection");
  hop->request.reset(WinHttpOpenRequest(hop->connection.get(), verb_of(what.method), target.c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_SECURE));
  if (!hop->request) return failed("opening the request");
  HINTERNET h = hop->request.get();

  // Redirects are ours; cookies and credentials are never sent by themselves.
  DWORD features =
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features))
    return failed("setting up the request");
  if (extra_cas) {
    // WinHTTP alone would refuse a root the system does not know; the chain is then checked
    // against the extra CAs and the host in the send notice instead. Names, dates and usage
    // are still checked by WinHTTP as well.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
      return failed("setting up the request");
  }
  if (WinHttpSetStatusCallback(h, on_status,
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                   WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return failed("setting up the request");

  std::wstring lines;
  for (const auto& header : request.headers)
    lines += wide(header.name + ": " + header.value) + L"\r\n";
  if (!lines.empty() &&
      !WinHttpAddRequestHeaders(h, lines.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
    return failed("adding the request's headers");

  // As with a connect time-out elsewhere, name resolution, the connection and the handshake
  // all count towards it.
  const auto& limits = request.limits;
  const int connect_wait = deadline.wait(limits.connect_timeout);
  const bool deadline_binds_send = deadline.binds(limits.connect_timeout);
  if (!WinHttpSetTimeouts(h, connect_wait, connect_wait, connect_wait, connect_wait) ||
      !set_timeout(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, connect_wait))
    return failed("setting the time-outs");
  if (what.body.size() > MAXDWORD)
    return std::unexpected(
        https_error(HttpsErrorKind::Setup, "the request body is larger than 4 GiB"));
  const auto body_size = static_cast<DWORD>(what.body.size());
  const auto sent_at = steady_clock::now();
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body_size ? const_cast<char*>(what.body.data()) : WINHTTP_NO_REQUEST_DATA,
                          body_size, body_size, reinterpret_cast<DWORD_PTR>(hop->exchange.get()))) {
    const DWORD code = GetLastError();
    const Exchange& exchange = *hop->exchange;
    if (exchange.refused)
      return std::unexpected(https_error(HttpsErrorKind::Tls, *exchange.refused));
    const bool in_handshake = exchange.connected && !exchange.secured;
    // Some TLS stacks report a handshake cut off by the time-out as a channel error; a failure
    // before the request went out that ends when the connect time has run out is taken for
    // the time-out it is.
    const bool waited_out = steady_clock::now() - sent_at >= milliseconds(connect_wait) * 95 / 100;
    if (code == ERROR_WINHTTP_TIMEOUT || (!exchange.secured && waited_out)) {
      if (deadline_binds_send) return std::unexpected(deadline.error());
      return std::unexpected(https_error(
          HttpsErrorKind::Timeout, fmt::format("the server was not ready within {} ms: {}",
                                               limits.connect_timeout.count(), message_of(code))));
    }
    if (exchange.secure_failure)
      return std::unexpected(https_error(
          HttpsErrorKind::Tls,
          fmt::format("the server's certificate was refused, {}: {}",
                      certificate_problems(exchange.secure_failure), message_of(code))));
    const HttpsErrorKind kind = kind_of(code);
    // Connected but never ready to send: the handshake is what broke off.
    if (in_handshake && (kind == HttpsErrorKind::Transport || kind == HttpsErrorKind::Tls))
      return std::unexpected(https_error(
          HttpsErrorKind::Tls, fmt::format("the TLS handshake failed: {}", message_of(code))));
    return std::unexpected(
        https_error(kind, fmt::format("sending the request: {}", message_of(code))));
  }

  std::optional<milliseconds> idle;
  if (limits.idle_timeout)
    idle = std::chrono::duration_cast<milliseconds>(limits.idle_timeout->period);
  const int head_wait = deadline.wait(idle);
  const bool deadline_binds_head = deadline.binds(idle);
  if (!set_timeout(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, head_wait) ||
      !set_timeout(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, head_wait))
    return failed("setting the time-outs");
  if (!WinHttpReceiveResponse(h, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT && deadline_binds_head)
      return std::unexpected(deadline.error());
    return failed("reading the response");
  }

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed("reading the response's status");
  hop->status = static_cast<std::uint16_t>(status);
  size = 0;
  (void)WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return failed("reading the response's headers");
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return failed("reading the response's headers");
  raw.resize(size / sizeof(wchar_t));
  hop->headers = parse_raw_headers(raw);
  return hop;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads the final response's body into `response` or the receiver.
std::optional<HttpsError> read_body(Hop& hop, const HttpsRequest& request, const Deadline& deadline,
                                    HttpsResponse& response) {
  const auto& limits = request.limits;
  const HttpHeaders headers(hop.headers);
  const auto declared = headers.content_length();
  auto too_large = [&] {
    return https_error(
        HttpsErrorKind::TooLarge,
        fmt::format("the response body is larger than {} bytes", *limits.max_body_bytes));
  };
  if (limits.max_body_bytes && declared && *declared > *limits.max_body_bytes) return too_large();

  std::optional<milliseconds> idle;
  if (limits.idle_timeout)
    idle = std::chrono::duration_cast<milliseconds>(limits.idle_timeout->period);
  auto stalled = [&] {
    return https_error(HttpsErrorKind::Timeout,
                       fmt::format("the transfer was slower than {} bytes per second for {} s",
                                   limits.idle_timeout->min_bytes_per_second,
                                   limits.idle_timeout->period.count()));
  };
  // The speed is judged over whole periods: fewer bytes than the floor times the period in
  // one of them counts as stalled. A period with nothing at all ends in the receive time-out.
  auto window_start = steady_clock::now();
  std::uint64_t window_bytes = 0;

  std::string buffer(kChunkBytes, '\0');
  std::uint64_t received = 0;
  bool head_seen = false;
  for (;;) {
    if (deadline.passed()) return deadline.error();
    const bool deadline_binds = deadline.binds(idle);
    if (!set_timeout(hop.request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, deadline.wait(idle)))
      return https_error(HttpsErrorKind::Setup,
                         "setting the time-outs: " + message_of(GetLastError()));
    // Asking what has arrived first makes the read return with it, rather than wait for a
    // full buffer, so chunks are handed over as they come and the speed is judged on them.
    DWORD available = 0, got = 0;
    if (!WinHttpQueryDataAvailable(hop.request.get(), &available) ||
        (available > 0 && !WinHttpReadData(hop.request.get(), buffer.data(),
                                           std::min(available, kChunkBytes), &got))) {
      const DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_TIMEOUT && deadline_binds) return deadline.error();
      if (code == ERROR_WINHTTP_TIMEOUT && limits.idle_timeout) return stalled();
      return https_error(kind_of(code) == HttpsErrorKind::Timeout ? HttpsErrorKind::Timeout
                                                                  : HttpsErrorKind::Transport,
                         "reading the response body: " + message_of(code));
    }
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), got);
    if (limits.max_body_bytes && chunk.size() > *limits.max_body_bytes - received)
      return too_large();
    received += chunk.size();
    if (idle) {
      window_bytes += chunk.size();
      const auto now = steady_clock::now();
      if (now - window_start >= *idle) {
        const auto floor = std::uint64_t{limits.idle_timeout->min_bytes_per_second} *
                           static_cast<std::uint64_t>(limits.idle_timeout->period.count());
        if (window_bytes < floor) return stalled();
        window_start = now;
        window_bytes = 0;
      }
    }
    if (request.on_head && !head_seen) {
      head_seen = true;
      if (request.on_head(hop.status, headers) == BodyAction::Stop)
        return https_error(HttpsErrorKind::Stopped, "the transfer was stopped by its receiver");
    }
    if (request.on_body) {
      if (request.on_body(chunk) == BodyAction::Stop)
        return https_error(HttpsErrorKind::Stopped, "the transfer was stopped by its receiver");
    } else {
      response.body.append(chunk);
    }
  }
  // A connection closed early can read as a clean end; the declared length tells.
  if (declared && received < *declared)
    return https_error(
        HttpsErrorKind::Transport,
        fmt::format("the connection closed after {} of {} bytes of the body", received, *declared));
  return std::nullopt;
}

}  // namespace

std::string resolve_location(std::string_view base, std::string_view location) {
  if (has_scheme(location)) return std::string(location);
  const auto authority_start = base.find("//") + 2;
  const auto path_start = std::min(base.find_first_of("/?#", authority_start), base.size());
  const std::string_view origin = base.substr(0, path_start);
  if (location.starts_with("//"))
    return std::string(base.substr(0, authority_start - 2)) + std::string(location);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  std::string_view path = base.substr(path_start);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  if (path.empty()) path = "/";
  if (location.empty() || location.starts_with("#"))
    return std::string(base.substr(0, base.find('#')));
  if (location.starts_with("?"))
    return std::string(origin) + std::string(path) + std::string(location);
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) +
         std::string(location);
}

Win32HttpsClient::Win32HttpsClient(Win32HttpsOptions options) : options_(std::move(options)) {}

HttpsResult Win32HttpsClient::perform(const HttpsRequest& request) {
  if (!is_https(request.url))
    return std::unexpected(
        https_error(HttpsErrorKind::Setup, fmt::format("not an https address: {}", request.url)));
  UniqueStore extra_cas;
  if (options_.extra_ca_file) {
    auto loaded = load_ca_file(*options_.extra_ca_file);
    if (!loaded)
      return std::unexpected(https_error(
          HttpsErrorKind::Setup,
          fmt::format("cannot load the CA file {}: {}", *options_.extra_ca_file, loaded.error())));
    extra_cas = std::move(*loaded);
  }
  const Deadline deadline(request.limits.total_deadline);

  // No agent name, so no User-Agent header; no proxy, as the servers are reached directly.
  UniqueInternet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    return std::unexpected(https_error(HttpsErrorKind::Setup,
                                       "opening a WinHTTP session: " + message_of(GetLastError())));
  // TLS 1.3 where the system has it; systems without it refuse the flag.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols))
      return std::unexpected(https_error(
          HttpsErrorKind::Setup, "asking for TLS 1.2 or later: " + message_of(GetLastError())));
  }

  std::string url = request.url;
  HttpMethod method = request.method;
  std::string_view body = request.method == HttpMethod::Post ? std::string_view(request.body) : "";
  for (unsigned redirects = 0;; ++redirects) {
    if (deadline.passed()) return std::unexpected(deadline.error());
    auto hop = open_hop(session.get(), HopRequest{.url = url, .method = method, .body = body},
                        request, extra_cas.get(), deadline);
    if (!hop) return std::unexpected(std::move(hop.error()));
    const HttpHeaders headers((*hop)->headers);
    const auto location = headers.get("Location");
    if (is_redirect((*hop)->status) && location) {
      if (redirects == request.limits.max_redirects)
        return std::unexpected(
            https_error(HttpsErrorKind::RedirectRefused,
                        fmt::format("more than {} redirects", request.limits.max_redirects)));
      std::string next = resolve_location(url, *location);
      if (!is_https(next))
        return std::unexpected(https_error(
            HttpsErrorKind::RedirectRefused,
            fmt::format("refused a redirect to {}: only https addresses are followed", *location)));
      // 303 always turns into a GET, and 301 and 302 turn a POST into one, as browsers do;
      // 307 and 308 repeat the request as it was.
      const std::uint16_t status = (*hop)->status;
      if ((status == 303 && method != HttpMethod::Head) ||
          ((status == 301 || status == 302) && method == HttpMethod::Post)) {
        method = HttpMethod::Get;
        body = {};
      }
      url = std::move(next);
      continue;
    }
    HttpsResponse response{.status = (*hop)->status};
    if (method != HttpMethod::Head)
      if (auto failure = read_body(**hop, request, deadline, response)) {
        // The head had come: what the server answered is known.
        failure->status = (*hop)->status;
        return std::unexpected(std::move(*failure));
      }
    response.headers = HttpHeaders(std::move((*hop)->headers));
    return response;
  }
}

}  // namespace pivane::platform::w32
