/*
 * Runs an HTTPS server on one background thread, with a coroutine for each connection. The
 * constructor makes the certificates, binds the listener and starts the thread; the accept loop
 * then hands each new socket to a coroutine that reads a request, records it, looks up its route
 * and replies, until the connection must end. Routes, recorded requests and the set of stalled
 * sockets are shared with the caller's threads under one mutex. The destructor stops the loop and
 * joins the thread before the state goes.
 */
#include "platform/testing/tls_test_server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/testing/test_certificates.hpp"

namespace pivane::platform::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// Makes co_await hand back the error code as the first element of a tuple instead of throwing, so
// a client that disconnects is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::filesystem::path make_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pivane-tls-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

struct TlsTestServer::State {
  std::filesystem::path folder;
  std::filesystem::path ca_file;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  mutable std::mutex mutex;
  std::map<std::string, TestRoute> routes;
  std::vector<CapturedRequest> requests;
  // Declared after what the connections use, so that their coroutines, destroyed with the
  // io_context, go first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  // The connections of replies stalled now, under `mutex`.
  std::set<tcp::socket*> stalled;

  // Answers a copy, so a route replaced during a reply does not change that reply. "/a?x=1" looks
  // up "/a"; without a "?" find gives npos and the whole target is kept.
  TestRoute find(std::string_view target) {
    std::string path(target.substr(0, target.find('?')));
    std::lock_guard lock(mutex);
    auto it = routes.find(path);
    return it == routes.end() ? TestRoute::text(404, "not found") : it->second;
  }

  void capture(const http::request<http::string_body>& request) {
    CapturedRequest captured{.method = std::string(request.method_string()),
                             .target = std::string(request.target()),
                             .body = request.body()};
    for (const auto& field : request)
      captured.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::lock_guard lock(mutex);
    requests.push_back(std::move(captured));
  }

  // Writes the body's bytes [from, to) in the route's pieces; false when the client went.
  asio::awaitable<bool> send_body(TlsStream& stream, const TestRoute& route, std::size_t from,
                                  std::size_t to) {
    const std::size_t piece =
        route.piece_bytes ? route.piece_bytes : std::max<std::size_t>(to - from, 1);
    asio::steady_timer timer(io);
    for (std::size_t at = from; at < to; at += piece) {
      std::string bytes = route.body.substr(at, std::min(piece, to - at));
      // Only the header goes through Beast's serializer, so the chunk framing is done by hand: 26
      // bytes go out as "1a", CRLF, the bytes, CRLF.
      if (route.chunked) bytes = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple); ec)
        co_return false;
      if (route.pause.count() > 0) {
        timer.expires_after(route.pause);
        co_await timer.async_wait(kTuple);
      }
    }
    co_return true;
  }

  // Writes the response; false when the connection must not carry another request.
  asio::awaitable<bool> respond(TlsStream& stream, const TestRoute& route, bool head) {
    http::response<http::empty_body> response{static_cast<http::status>(route.status), 11};
    for (const auto& [name, value] : route.headers) response.insert(name, value);
    if (route.chunked)
      response.chunked(true);
    else
      response.content_length(route.body.size());
    http::response_serializer<http::empty_body> serializer{response};
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec)
      co_return false;
    // A HEAD reply stops at the header, which still gives the length or encoding a GET would have;
    // the stall and cut settings do not apply.
    if (head) co_return true;

    const std::size_t stall = route.stall_after.value_or(SIZE_MAX);
    // With a body of 100 bytes, cut_after 60 and stall_after 20, bytes 0 to 19 go out, the reply
    // stalls, 20 to 59 follow on resume, and the connection is dropped. A stall at or past the end
    // does not happen.
    const std::size_t end = std::min({route.body.size(), route.cut_after.value_or(SIZE_MAX)});
    if (!co_await send_body(stream, route, 0, std::min(end, stall))) co_return false;
    auto& socket = beast::get_lowest_layer(stream);
    if (stall < end) {
      {
        // The lock ends before the wait: held across it, the server thread would still own the
        // mutex when the step posted by resume_stalls() ran on that same thread and asked for it.
        std::lock_guard lock(mutex);
        stalled.insert(&socket);
      }
      // Readable once the client closes its side; cancelled by resume_stalls().
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      {
        std::lock_guard lock(mutex);
        stalled.erase(&socket);
      }
      // Only a cancelled wait means resume; a readable socket or another error ends the
      // connection.
      if (ec != asio::error::operation_aborted) co_return false;
      if (!co_await send_body(stream, route, stall, end)) co_return false;
    }
    if (route.cut_after && *route.cut_after < route.body.size()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return false;
    }
    if (route.chunked) {
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
          ec)
        co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    TlsStream stream(std::move(socket), tls);
    // A client that refuses the certificate ends here.
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec)
      co_return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      if (auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple); ec) co_return;
      // Recorded before the reply is written, so a client that has its answer finds the request in
      // requests().
      capture(request);
      // The route copy is a temporary that lives until the whole co_await expression ends, so
      // respond() may hold it by reference while suspended.
      bool more =
          co_await respond(stream, find(request.target()), request.method() == http::verb::head);
      if (!more || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (!acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

TlsTestServer::TlsTestServer(std::string_view ca_name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  TestCertificates certificates = make_test_certificates(ca_name);
  s.folder = make_folder();
  s.ca_file = s.folder / "ca.pem";
  std::ofstream(s.ca_file, std::ios::binary) << certificates.ca_pem;

  SSL_CTX_set_min_proto_version(s.tls.native_handle(), TLS1_2_VERSION);
  s.tls.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
  s.tls.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem);

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // Binding to port 0 lets the system pick, so the real number is known only after bind. It is set
  // before the thread starts and not changed later, so port() needs no lock.
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

std::size_t TlsTestServer::stalled_replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->stalled.size();
}

void TlsTestServer::resume_stalls() {
  State& s = *state_;
  // Posting to the server thread keeps the cancel from falling between a socket's entry in the set
  // and the start of its wait. Only replies stalled when this step runs are resumed; one that
  // stalls later waits for another call.
  asio::post(s.io, [&s] {
    std::lock_guard lock(s.mutex);
    for (tcp::socket* socket : s.stalled) socket->cancel();
  });
}

TlsTestServer::~TlsTestServer() {
  State& s = *state_;
  // stop() makes run() return without waiting for open connections; the join must follow before
  // the state, which the thread uses, is destroyed.
  s.io.stop();
  s.thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(s.folder, ignored);
}

void TlsTestServer::route(std::string path, TestRoute route) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign(std::move(path), std::move(route));
}

std::uint16_t TlsTestServer::port() const { return state_->port; }
std::string TlsTestServer::host() const { return fmt::format("127.0.0.1:{}", state_->port); }
std::string TlsTestServer::url(std::string_view path) const {
  return fmt::format("https://{}{}", host(), path);
}
const std::filesystem::path& TlsTestServer::ca_file() const { return state_->ca_file; }

std::vector<CapturedRequest> TlsTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace pivane::platform::testing
