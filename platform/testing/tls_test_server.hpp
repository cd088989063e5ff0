// A local HTTPS server for tests and benchmarks of HTTPS clients: it listens on 127.0.0.1 on a
// port of the system's choosing, presents a certificate from a CA made for it on the spot
// (the CA's PEM file lies in a temporary folder for the client's extra-CA setting), answers
// the routes a test registers and keeps every request it read. Its own thread serves it; it
// stops and removes its folder when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivane::platform::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A request as the server read it: header names spelt and ordered as sent.
struct CapturedRequest {
  std::string method;
  std::string target;
  HeaderPairs headers;
  std::string body;
};

// How one path is answered.
struct TestRoute {
  unsigned status = 200;
  HeaderPairs headers;
  std::string body;
  // The body in chunked transfer encoding, without Content-Length.
  bool chunked = false;
  // Sent in pieces of this many bytes with `pause` after each (0: in one write).
  std::size_t piece_bytes = 0;
  std::chrono::milliseconds pause{0};
  // After this many bytes of the body the connection is dropped without a TLS close.
  std::optional<std::size_t> cut_after;
  // After this many bytes of the body nothing more is sent until the client goes away, or
  // the rest once the server's resume_stalls() is called.
  std::optional<std::size_t> stall_after;

  static TestRoute text(unsigned status, std::string body) {
    return TestRoute{.status = status, .body = std::move(body)};
  }
  static TestRoute redirect(unsigned status, std::string location) {
    return TestRoute{.status = status, .headers = {{"Location", std::move(location)}}};
  }
};

class TlsTestServer {
 public:
  // Unknown paths get 404.
  explicit TlsTestServer(std::string_view ca_name = "Pivane Test CA");
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Answers requests whose target, without its query, is `path`; replaces an earlier route.
  void route(std::string path, TestRoute route);
  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // "127.0.0.1:<port>", the form a host setting takes.
  std::string host() const;
  // The PEM file of the CA that issued the server's certificate.
  const std::filesystem::path& ca_file() const;
  // Every request read so far, in arrival order.
  std::vector<CapturedRequest> requests() const;
  // The replies stalled now, and a call that lets each of them send the rest of its body.
  std::size_t stalled_replies() const;
  void resume_stalls();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pivane::platform::testing
