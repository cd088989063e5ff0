#include "platform/win32/win32_https.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
#include <wincrypt.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tests/contract/https_refusals_contract.hpp"
#include "platform/win32/tests/test_sockets.hpp"
#include "platform/win32/win32_base.hpp"

// What WinHTTP does before and around the handshake. Wine's WinHTTP cannot complete a
// handshake with a server of ours, so exchanges over TLS are in the _windows_test file.
namespace pivane::platform::w32 {
namespace {

using test_support::Winsock;

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A TCP listener on loopback that treats each connection one way, never with TLS.
class RawServer {
 public:
  enum class Behaviour {
    Silent,     // reads and never answers
    Plaintext,  // answers the client's hello with an HTTP error in plain text
    Close,      // closes at once
  };

  explicit RawServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_) t.join();
    closesocket(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  int accepted() const { return accepted_; }

 private:
  // Waits are short and polled, so that stopping never depends on a blocked call waking.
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
  void serve() {
    while (readable(listener_)) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      ++accepted_;
      workers_.emplace_back([this, client] {
        handle(client);
        closesocket(client);
      });
    }
  }
  void handle(SOCKET client) {
    char buffer[4096];
    switch (behaviour_) {
      case Behaviour::Silent:
        while (readable(client) && recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        break;
      case Behaviour::Plaintext: {
        if (!readable(client) || recv(client, buffer, sizeof buffer, 0) <= 0) break;
        const std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        send(client, reply.data(), static_cast<int>(reply.size()), 0);
        shutdown(client, SD_SEND);
        break;
      }
      case Behaviour::Close:
        shutdown(client, SD_BOTH);
        break;
    }
  }

  Behaviour behaviour_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A loopback port nothing listens on: one the system handed out and took back.
std::uint16_t closed_port() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(s);
  return ntohs(address.sin_port);
}

// A folder of the test's own under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("pivane-https-test-{}-{}", GetCurrentProcessId(), GetTickCount64());
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// A self-signed certificate as PEM, made with the system's own calls.
std::string self_signed_pem() {
  const std::wstring subject = L"CN=Pivane Test Root";
  DWORD size = 0;
  CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size,
                 nullptr);
  std::vector<BYTE> name(size);
  if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, name.data(),
                      &size, nullptr))
    return {};
  CERT_NAME_BLOB blob{size, name.data()};
  // An ephemeral key that is not kept in any container once the certificate exists.
  CRYPT_KEY_PROV_INFO key{};
  std::wstring container = wide(fmt::format("pivane-test-{}", GetTickCount64()));
  key.pwszContainerName = container.data();
  key.dwProvType = PROV_RSA_FULL;
  key.dwKeySpec = AT_SIGNATURE;
  PCCERT_CONTEXT cert =
      CertCreateSelfSignCertificate(0, &blob, 0, &key, nullptr, nullptr, nullptr, nullptr);
  HCRYPTPROV provider = 0;
  CryptAcquireContextW(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  if (!cert) return {};
  DWORD chars = 0;
  CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr,
                       &chars);
  std::string pem(chars, '\0');
  CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                       pem.data(), &chars);
  pem.resize(chars);
  CertFreeCertificateContext(cert);
  return pem;
}

// What is refused before any handshake, as every HTTPS adapter refuses it.
class Win32HttpsRefusalsHarness {
 public:
  Win32HttpsRefusalsHarness() { EXPECT_TRUE(winsock_.ok()); }
  static std::unique_ptr<HttpsClient> client(std::optional<std::string> extra_ca_file) {
    return std::make_unique<Win32HttpsClient>(
        Win32HttpsOptions{.extra_ca_file = std::move(extra_ca_file)});
  }
  std::string unused_address() { return fmt::format("https://127.0.0.1:{}/", closed_port()); }

 private:
  Winsock winsock_;
};

class Win32HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(winsock.ok()); }
  Winsock winsock;
  Win32HttpsClient client;
};

TEST_F(Win32HttpsTest, AnUnusableCaFileIsASetupFaultNamingIt) {
  TempFolder folder;
  const std::string missing = (std::filesystem::temp_directory_path() / "pivane-none.pem").string();
  struct Case {
    const char* name;
    std::string file;
    const char* says;
  } cases[] = {
      {"missing", missing, "cannot be opened"},
      {"empty", folder.write("empty.pem", "").string(), "holds no PEM certificate"},
      {"not a certificate",
       folder.write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
           .string(),
       "holds no PEM certificate"},
      {"cut short", folder.write("cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n").string(),
       "not closed"},
      {"bad base64",
       folder.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")
           .string(),
       ""},
  };
  for (const auto& c : cases) {
    auto response = Win32HttpsClient({.extra_ca_file = c.file})
                        .perform(HttpsRequest{.url = "https://127.0.0.1:1/"});
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, HttpsErrorKind::Setup)
        << c.name << ": " << response.error().description;
    EXPECT_THAT(response.error().description, HasSubstr("cannot load the CA file " + c.file + ": "))
        << c.name;
    EXPECT_THAT(response.error().description, HasSubstr(c.says)) << c.name;
  }
}

TEST_F(Win32HttpsTest, AGoodCaFileGetsAsFarAsTheServer) {
  TempFolder folder;
  const std::string pem = self_signed_pem();
  ASSERT_FALSE(pem.empty());
  RawServer server(RawServer::Behaviour::Silent);
  const auto file = folder.write("ca.pem", "# a comment before\n" + pem + pem);
  auto response = Win32HttpsClient({.extra_ca_file = file.string()})
                      .perform(HttpsRequest{.url = server.url("/"),
                                            .limits = {.connect_timeout = milliseconds(300)}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpsErrorKind::Timeout) << response.error().description;
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Win32HttpsTest, AHandshakeThatNeverEndsHitsTheConnectTimeOutOrTheDeadline) {
  RawServer server(RawServer::Behaviour::Silent);
  struct Case {
    const char* name;
    HttpsLimits limits;
    const char* says;
  } cases[] = {
      {"connect time-out", {.connect_timeout = milliseconds(300)}, "not ready within 300 ms"},
      {"total deadline",
       {.total_deadline = milliseconds(300)},
       "longer than its deadline of 300 ms"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto response = client.perform(HttpsRequest{.url = server.url("/"), .limits = c.limits});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, HttpsErrorKind::Timeout)
        << c.name << ": " << response.error().description;
    EXPECT_THAT(response.error().description, HasSubstr(c.says)) << c.name;
    EXPECT_GE(took, milliseconds(250)) << c.name;
    EXPECT_LT(took, milliseconds(5000)) << c.name;
  }
}

TEST_F(Win32HttpsTest, AServerThatDoesNotSpeakTlsFailsTheHandshake) {
  for (auto behaviour : {RawServer::Behaviour::Plaintext, RawServer::Behaviour::Close}) {
    RawServer server(behaviour);
    auto response = client.perform(
        HttpsRequest{.url = server.url("/"), .limits = {.connect_timeout = milliseconds(5000)}});
    ASSERT_FALSE(response) << static_cast<int>(behaviour);
    EXPECT_EQ(response.error().kind, HttpsErrorKind::Tls)
        << static_cast<int>(behaviour) << ": " << response.error().description;
  }
}

TEST(Win32HttpsRedirects, ALocationIsResolvedAgainstTheAddressThatSentIt) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"https://a.test/x/y?q=1", "https://b.test/z", "https://b.test/z"},
      {"https://a.test/x/y?q=1", "http://b.test/z", "http://b.test/z"},
      {"https://a.test/x/y?q=1", "HTTPS://b.test/", "HTTPS://b.test/"},
      {"https://a.test:8443/x/y", "//c.test/w", "https://c.test/w"},
      {"https://a.test:8443/x/y?q=1", "/end?from=moved", "https://a.test:8443/end?from=moved"},
      {"https://a.test/x/y?q=1", "z", "https://a.test/x/z"},
      {"https://a.test/x/", "z/w", "https://a.test/x/z/w"},
      {"https://a.test", "z", "https://a.test/z"},
      {"https://a.test/x/y?q=1", "?r=2", "https://a.test/x/y?r=2"},
      {"https://a.test/x/y?q=1#f", "", "https://a.test/x/y?q=1"},
      {"https://a.test/x/y#f", "#g", "https://a.test/x/y"},
      {"https://a.test/x/y", "../up", "https://a.test/x/../up"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_location(c.base, c.location), c.resolved) << c.base << " + " << c.location;
}

}  // namespace
}  // namespace pivane::platform::w32

namespace pivane::platform::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32HttpsRefusals, HttpsRefusalsContract,
                               w32::Win32HttpsRefusalsHarness);
}  // namespace pivane::platform::contract
