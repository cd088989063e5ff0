#include "platform/win32/win32_https.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/tls_test_server.hpp"
#include "platform/tests/contract/https_contract.hpp"
#include "platform/win32/win32_base.hpp"

// Exchanges over TLS with a local server of the test's own on Schannel, with a CA made on the
// spot: the HTTPS port's shared cases and what only this client checks. Wine's Schannel has no
// server side, so this runs on Windows only.
namespace pivane::platform::w32 {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

using platform::testing::CapturedRequest;
using platform::testing::TestRoute;

void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(fmt::format("{} failed: {}", what, GetLastError()));
}

// A key in a CSP container of its own, deleted with its container.
class TestKey {
 public:
  TestKey(std::wstring container, DWORD key_kind)
      : container_(std::move(container)), key_kind_(key_kind) {
    check(CryptAcquireContextW(&provider_, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                               CRYPT_NEWKEYSET),
          "creating a key container");
    HCRYPTKEY key = 0;
    check(CryptGenKey(provider_, key_kind_, (2048u << 16) | CRYPT_EXPORTABLE, &key),
          "making a key");
    CryptDestroyKey(key);
  }
  ~TestKey() {
    CryptReleaseContext(provider_, 0);
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container_.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                         CRYPT_DELETEKEYSET);
  }
  HCRYPTPROV provider() const { return provider_; }
  DWORD key_kind() const { return key_kind_; }
  CRYPT_KEY_PROV_INFO info() {
    CRYPT_KEY_PROV_INFO out{};
    out.pwszContainerName = container_.data();
    out.pwszProvName = const_cast<LPWSTR>(MS_ENH_RSA_AES_PROV_W);
    out.dwProvType = PROV_RSA_AES;
    out.dwKeySpec = key_kind_;
    return out;
  }

 private:
  std::wstring container_;
  DWORD key_kind_;
  HCRYPTPROV provider_ = 0;
};

std::vector<BYTE> encode(LPCSTR type, const void* value) {
  BYTE* out = nullptr;
  DWORD size = 0;
  check(CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &out,
                            &size),
        "encoding");
  std::vector<BYTE> bytes(out, out + size);
  LocalFree(out);
  return bytes;
}

std::vector<BYTE> name_of(const wchar_t* x500) {
  DWORD size = 0;
  check(
      CertStrToNameW(X509_ASN_ENCODING, x500, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr),
      "naming");
  std::vector<BYTE> name(size);
  check(CertStrToNameW(X509_ASN_ENCODING, x500, CERT_X500_NAME_STR, nullptr, name.data(), &size,
                       nullptr),
        "naming");
  return name;
}

// A CA and a server certificate it issued for 127.0.0.1 and localhost (or localhost alone);
// the CA's PEM file lies in a temporary folder.
class TestPki {
 public:
  TestPki(std::wstring_view ca_name, bool names_loopback_address) {
    const auto id = fmt::format("{}-{}", GetCurrentProcessId(), ++counter_);
    ca_key_.emplace(wide("pivane-test-ca-" + id), AT_SIGNATURE);
    server_key_.emplace(wide("pivane-test-server-" + id), AT_KEYEXCHANGE);
    folder_ = std::filesystem::temp_directory_path() / ("pivane-https-pki-" + id);
    std::filesystem::create_directories(folder_);

    CRYPT_ALGORITHM_IDENTIFIER sha256{const_cast<LPSTR>(szOID_RSA_SHA256RSA), {}};
    CERT_BASIC_CONSTRAINTS2_INFO ca_constraints{TRUE, FALSE, 0};
    auto ca_constraints_der = encode(X509_BASIC_CONSTRAINTS2, &ca_constraints);
    CERT_EXTENSION ca_ext[] = {
        {const_cast<LPSTR>(szOID_BASIC_CONSTRAINTS2),
         TRUE,
         {static_cast<DWORD>(ca_constraints_der.size()), ca_constraints_der.data()}}};
    CERT_EXTENSIONS ca_exts{1, ca_ext};
    auto ca_name_der = name_of((L"CN=" + std::wstring(ca_name)).c_str());
    CERT_NAME_BLOB ca_subject{static_cast<DWORD>(ca_name_der.size()), ca_name_der.data()};
    SYSTEMTIME start, end;
    FILETIME now_file;
    GetSystemTimeAsFileTime(&now_file);
    const FileTime now = from_filetime(now_file);
    FILETIME start_file = to_filetime(now - 36'000'000'000ULL);     // an hour ago
    FILETIME end_file = to_filetime(now + 2 * 864'000'000'000ULL);  // two days on
    FileTimeToSystemTime(&start_file, &start);
    FileTimeToSystemTime(&end_file, &end);
    auto ca_info = ca_key_->info();
    ca_.reset(CertCreateSelfSignCertificate(ca_key_->provider(), &ca_subject, 0, &ca_info, &sha256,
                                            &start, &end, &ca_exts));
    check(ca_ != nullptr, "making the CA certificate");

    // The server's certificate, signed with the CA's key.
    DWORD key_size = 0;
    check(CryptExportPublicKeyInfo(server_key_->provider(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                   nullptr, &key_size),
          "reading the server key");
    std::vector<BYTE> key_info(key_size);
    auto* public_key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(key_info.data());
    check(CryptExportPublicKeyInfo(server_key_->provider(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                   public_key, &key_size),
          "reading the server key");
    BYTE loopback[] = {127, 0, 0, 1};
    // The address both as an address and as a name, which is how older systems matched it.
    CERT_ALT_NAME_ENTRY names[3]{};
    names[0].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    names[0].pwszDNSName = const_cast<LPWSTR>(L"localhost");
    names[1].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
    names[1].IPAddress = {sizeof loopback, loopback};
    names[2].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    names[2].pwszDNSName = const_cast<LPWSTR>(L"127.0.0.1");
    CERT_ALT_NAME_INFO alt{names_loopback_address ? 3u : 1u, names};
    auto alt_der = encode(X509_ALTERNATE_NAME, &alt);
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_ENHKEY_USAGE usage{1, &server_auth};
    auto usage_der = encode(X509_ENHANCED_KEY_USAGE, &usage);
    CERT_EXTENSION server_ext[] = {
        {const_cast<LPSTR>(szOID_SUBJECT_ALT_NAME2),
         FALSE,
         {static_cast<DWORD>(alt_der.size()), alt_der.data()}},
        {const_cast<LPSTR>(szOID_ENHANCED_KEY_USAGE),
         FALSE,
         {static_cast<DWORD>(usage_der.size()), usage_der.data()}},
    };
    auto server_name_der = name_of(names_loopback_address ? L"CN=127.0.0.1" : L"CN=localhost");
    BYTE serial[8];
    const auto ticks = GetTickCount64() ^ (static_cast<ULONGLONG>(counter_) << 40);
    std::memcpy(serial, &ticks, sizeof serial);
    serial[7] &= 0x7F;
    CERT_INFO info{};
    info.dwVersion = CERT_V3;
    info.SerialNumber = {sizeof serial, serial};
    info.SignatureAlgorithm = sha256;
    info.Issuer = ca_->pCertInfo->Subject;
    info.NotBefore = start_file;
    info.NotAfter = end_file;
    info.Subject = {static_cast<DWORD>(server_name_der.size()), server_name_der.data()};
    info.SubjectPublicKeyInfo = *public_key;
    info.cExtension = 2;
    info.rgExtension = server_ext;
    DWORD size = 0;
    check(CryptSignAndEncodeCertificate(ca_key_->provider(), AT_SIGNATURE, X509_ASN_ENCODING,
                                        X509_CERT_TO_BE_SIGNED, &info, &sha256, nullptr, nullptr,
                                        &size),
          "signing the server certificate");
    std::vector<BYTE> der(size);
    check(CryptSignAndEncodeCertificate(ca_key_->provider(), AT_SIGNATURE, X509_ASN_ENCODING,
                                        X509_CERT_TO_BE_SIGNED, &info, &sha256, nullptr, der.data(),
                                        &size),
          "signing the server certificate");
    // The server's certificate is kept in one store with the CA's, so the chain the server
    // sends can include the CA.
    store_.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    check(store_ != nullptr, "opening a certificate store");
    check(CertAddCertificateContextToStore(store_.get(), ca_.get(), CERT_STORE_ADD_ALWAYS, nullptr),
          "storing the CA certificate");
    PCCERT_CONTEXT stored = nullptr;
    check(CertAddEncodedCertificateToStore(store_.get(), X509_ASN_ENCODING, der.data(), size,
                                           CERT_STORE_ADD_ALWAYS, &stored),
          "storing the server certificate");
    server_.reset(stored);
    auto server_info = server_key_->info();
    check(CertSetCertificateContextProperty(server_.get(), CERT_KEY_PROV_INFO_PROP_ID, 0,
                                            &server_info),
          "linking the server key");

    DWORD chars = 0;
    CryptBinaryToStringA(ca_->pbCertEncoded, ca_->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr,
                         &chars);
    std::string pem(chars, '\0');
    CryptBinaryToStringA(ca_->pbCertEncoded, ca_->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                         pem.data(), &chars);
    pem.resize(chars);
    ca_file_ = folder_ / "ca.pem";
    std::ofstream(ca_file_, std::ios::binary) << pem;
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  PCCERT_CONTEXT server_certificate() const { return server_.get(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  struct CertCloser {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
  };
  struct StoreCloser {
    void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
  };
  static inline std::atomic<int> counter_{0};
  std::optional<TestKey> ca_key_, server_key_;
  std::unique_ptr<const CERT_CONTEXT, CertCloser> ca_;
  std::unique_ptr<void, StoreCloser> store_;
  std::unique_ptr<const CERT_CONTEXT, CertCloser> server_;
  std::filesystem::path folder_, ca_file_;
};

std::string reason_of(unsigned status) {
  static const std::map<unsigned, std::string> kReasons = {{200, "OK"},
                                                           {201, "Created"},
                                                           {203, "Non-Authoritative Information"},
                                                           {301, "Moved Permanently"},
                                                           {302, "Found"},
                                                           {303, "See Other"},
                                                           {307, "Temporary Redirect"},
                                                           {404, "Not Found"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? "Status" : it->second;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An HTTPS server on loopback over Schannel, answering registered routes as the OpenSSL test
// server does; one thread a connection, each connection serving requests until the client
// closes it.
class SchannelTestServer {
 public:
  explicit SchannelTestServer(std::wstring_view ca_name = L"Pivane Test CA",
                              bool names_loopback_address = true)
      : pki_(ca_name, names_loopback_address) {
    WSADATA data;
    check(WSAStartup(MAKEWORD(2, 2), &data) == 0, "starting Winsock");
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.cCreds = 1;
    PCCERT_CONTEXT cert = pki_.server_certificate();
    cred.paCred = &cert;
    // Legacy CSP keys serve TLS 1.2, which the client accepts.
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
    // The whole chain up to the CA goes out, as a server with a public CA's certificate
    // sends its intermediates.
    cred.dwFlags = SCH_SEND_ROOT_CERT;
    TimeStamp expiry;
    check(AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                    nullptr, &cred, nullptr, nullptr, &credentials_,
                                    &expiry) == SEC_E_OK,
          "acquiring the server's credentials");
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    check(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_, 16) == 0 &&
              getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0,
          "listening");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SchannelTestServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_) t.join();
    closesocket(listener_);
    FreeCredentialsHandle(&credentials_);
    WSACleanup();
  }

  void route(std::string path, TestRoute route) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(route);
  }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  const std::filesystem::path& ca_file() const { return pki_.ca_file(); }
  std::vector<CapturedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool readable(SOCKET s) const {
    while (!stopping_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval wait{0, 20'000};
      const int n = select(0, &set, nullptr, nullptr, &wait);
      if (n < 0) return false;
      if (n > 0) return true;
    }
    return false;
  }
  // Appends what arrives; false when the peer closed or the server stops.
  bool receive(SOCKET s, std::string& into) const {
    char buffer[16 * 1024];
    if (!readable(s)) return false;
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  static bool send_all(SOCKET s, const char* data, std::size_t size) {
    while (size > 0) {
      const int n = send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve() {
    while (readable(listener_)) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      workers_.emplace_back([this, client] {
        Connection connection{client};
        converse(connection);
        if (connection.have_context) DeleteSecurityContext(&connection.context);
        closesocket(client);
      });
    }
  }

  struct Connection {
    SOCKET socket;
    CtxtHandle context{};
    bool have_context = false;
    SecPkgContext_StreamSizes sizes{};
    std::string encrypted;  // received, not yet decrypted
    std::string plain;      // decrypted, not yet used
  };

  bool handshake(Connection& c) {
    for (;;) {
      if (c.encrypted.empty() && !receive(c.socket, c.encrypted)) return false;
      SecBuffer in[2] = {
          {static_cast<ULONG>(c.encrypted.size()), SECBUFFER_TOKEN, c.encrypted.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
      ULONG attributes = 0;
      const SECURITY_STATUS status = AcceptSecurityContext(
          &credentials_, c.have_context ? &c.context : nullptr, &in_desc,
          ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_CONFIDENTIALITY |
              ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_EXTENDED_ERROR,
          0, &c.context, &out_desc, &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!receive(c.socket, c.encrypted)) return false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
        return false;
      }
      c.have_context = true;
      if (out.pvBuffer) {
        const bool sent = send_all(c.socket, static_cast<const char*>(out.pvBuffer), out.cbBuffer);
        FreeContextBuffer(out.pvBuffer);
        if (!sent) return false;
      }
      if (in[1].BufferType == SECBUFFER_EXTRA)
        c.encrypted.erase(0, c.encrypted.size() - in[1].cbBuffer);
      else
        c.encrypted.clear();
      if (status == SEC_E_OK)
        return QueryContextAttributesW(&c.context, SECPKG_ATTR_STREAM_SIZES, &c.sizes) == SEC_E_OK;
    }
  }

  // Decrypts records into c.plain until it holds at least `want` bytes.
  bool read_plain(Connection& c, std::size_t want) {
    while (c.plain.size() < want) {
      if (c.encrypted.empty() && !receive(c.socket, c.encrypted)) return false;
      SecBuffer buffers[4] = {
          {static_cast<ULONG>(c.encrypted.size()), SECBUFFER_DATA, c.encrypted.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&c.context, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!receive(c.socket, c.encrypted)) return false;
        continue;
      }
      if (status != SEC_E_OK) return false;
      std::string extra;
      for (const auto& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA)
          c.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        if (b.BufferType == SECBUFFER_EXTRA)
          extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      }
      c.encrypted = std::move(extra);
    }
    return true;
  }

  bool write_plain(Connection& c, std::string_view data) {
    while (!data.empty()) {
      const std::size_t n = std::min<std::size_t>(data.size(), c.sizes.cbMaximumMessage);
      std::string record(c.sizes.cbHeader + n + c.sizes.cbTrailer, '\0');
      std::memcpy(record.data() + c.sizes.cbHeader, data.data(), n);
      SecBuffer buffers[4] = {
          {c.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + c.sizes.cbHeader},
          {c.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + c.sizes.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      if (EncryptMessage(&c.context, 0, &desc, 0) != SEC_E_OK) return false;
      if (!send_all(c.socket, record.data(),
                    buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer))
        return false;
      data.remove_prefix(n);
    }
    return true;
  }

  void converse(Connection& c) {
    if (!handshake(c)) return;
    for (;;) {
      std::size_t end;
      while ((end = c.plain.find("\r\n\r\n")) == std::string::npos)
        if (!read_plain(c, c.plain.size() + 1)) return;
      CapturedRequest request;
      std::string_view head(c.plain.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto first_space = request_line.find(' ');
      auto second_space = request_line.find(' ', first_space + 1);
      request.method = std::string(request_line.substr(0, first_space));
      request.target =
          std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
      std::size_t content_length = 0;
      for (std::string_view rest = line_end == std::string_view::npos ? ""
                                                                      : head.substr(line_end + 2);
           !rest.empty();) {
        auto next = rest.find("\r\n");
        std::string_view field = rest.substr(0, next);
        rest = next == std::string_view::npos ? "" : rest.substr(next + 2);
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string value(field.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(std::string(field.substr(0, colon)), value);
        if (lower(request.headers.back().first) == "content-length")
          content_length = std::stoul(value);
      }
      c.plain.erase(0, end + 4);
      if (!read_plain(c, content_length)) return;
      request.body = c.plain.substr(0, content_length);
      c.plain.erase(0, content_length);

      TestRoute route;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const std::string path = request.target.substr(0, request.target.find('?'));
        auto it = routes_.find(path);
        route = it != routes_.end() ? it->second : TestRoute::text(404, "not found");
      }
      if (!answer(c, request.method == "HEAD", route)) return;
    }
  }

  // False when the connection is to end.
  bool answer(Connection& c, bool head_only, const TestRoute& route) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", route.status, reason_of(route.status));
    for (const auto& [name, value] : route.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += route.chunked ? "Transfer-Encoding: chunked\r\n"
                          : fmt::format("Content-Length: {}\r\n", route.body.size());
    head += "\r\n";
    if (!write_plain(c, head)) return false;
    if (head_only) return true;
    const std::size_t step =
        route.piece_bytes ? route.piece_bytes : std::max<std::size_t>(route.body.size(), 1);
    std::size_t sent = 0;
    while (sent < route.body.size()) {
      std::size_t n = std::min(step, route.body.size() - sent);
      if (route.cut_after) n = std::min(n, *route.cut_after - sent);
      if (route.stall_after) n = std::min(n, *route.stall_after - sent);
      if (n > 0) {
        std::string_view data(route.body.data() + sent, n);
        const std::string framed =
            route.chunked ? fmt::format("{:x}\r\n{}\r\n", n, data) : std::string(data);
        if (!write_plain(c, framed)) return false;
        sent += n;
      }
      // Dropped without a TLS close: the client sees the stream end in the middle.
      if (route.cut_after && sent >= *route.cut_after) return false;
      if (route.stall_after && sent >= *route.stall_after) {
        std::string ignored;
        while (receive(c.socket, ignored)) ignored.clear();
        return false;
      }
      if (route.pause.count() > 0 && sent < route.body.size())
        std::this_thread::sleep_for(route.pause);
    }
    if (route.chunked && !write_plain(c, "0\r\n\r\n")) return false;
    return true;
  }

  TestPki pki_;
  CredHandle credentials_{};
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, TestRoute> routes_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

struct SchannelHttpsHarness {
  struct Server : SchannelTestServer {
    explicit Server(std::string_view ca_name = "Pivane Test CA")
        : SchannelTestServer(wide(ca_name)) {}
  };

  static std::unique_ptr<HttpsClient> client(std::optional<std::string> extra_ca_file) {
    return std::make_unique<Win32HttpsClient>(
        Win32HttpsOptions{.extra_ca_file = std::move(extra_ca_file)});
  }
  // WinHTTP states the connection's persistence itself; nothing else is added.
  static std::set<std::string> own_headers() { return {"connection"}; }
};

TEST(Win32HttpsWindows, AnAddressTheCertificateDoesNotNameIsRefused) {
  SchannelTestServer localhost_only(L"Pivane Test CA", false);
  localhost_only.route("/", TestRoute::text(200, "named"));
  Win32HttpsClient client({.extra_ca_file = localhost_only.ca_file().string()});
  auto by_address = client.perform(HttpsRequest{.url = localhost_only.url("/")});
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error().kind, HttpsErrorKind::Tls) << by_address.error().description;
  EXPECT_TRUE(localhost_only.requests().empty());
  auto by_name = client.perform(
      HttpsRequest{.url = fmt::format("https://localhost:{}/", localhost_only.port())});
  // localhost may resolve to ::1 first, where nothing listens; the name itself is accepted.
  if (by_name)
    EXPECT_EQ(by_name->body, "named");
  else
    EXPECT_EQ(by_name.error().kind, HttpsErrorKind::Connect) << by_name.error().description;
}

}  // namespace
}  // namespace pivane::platform::w32

namespace pivane::platform::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32Https, HttpsContract, w32::SchannelHttpsHarness);
}  // namespace pivane::platform::contract
