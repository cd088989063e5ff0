// What every adapter of the pipe port does alike, written once and run against each of them.
// An adapter takes part through a harness H, made fresh for every case:
//   Pipes& pipes()
//   std::string name() const         a pipe name of the case's own
//   std::string descriptor() const   an access list that lets this test make further instances
//   std::uint32_t own_pid() const    this process's id as the adapter reports it
//   std::optional<PipeCode> descriptor_code(const char* text)   the exact code a text that does
//                                    not convert answers, where the adapter fixes one
//   static constexpr std::chrono::seconds kDisconnectBound   how long a gone client may take to
//                                    end the wait for it
//   static constexpr bool kBusyNameTurnsClientsAway   whether a client of a name whose instances
//                                    are all connected is refused (231) rather than queued
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pipes.hpp"

namespace pivane::platform::contract {

template <class H>
class PipesContract : public ::testing::Test {
 protected:
  PipesContract() : thread_([this] { io_.run(); }) {}
  ~PipesContract() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  PipeInstanceSpec settings(bool first) const { return settings(first, harness.descriptor()); }
  PipeInstanceSpec settings(bool first, std::string descriptor) const {
    return {.name = harness.name(),
            .open_mode =
                kPipeAccessDuplex | kFileFlagOverlapped | (first ? kFileFlagFirstPipeInstance : 0),
            .security_descriptor = std::move(descriptor)};
  }
  PipeResult<std::unique_ptr<PipeInstance>> create(const PipeInstanceSpec& s) {
    return harness.pipes().create_instance(io_.get_executor(), s);
  }
  std::unique_ptr<PipeInstance> create_first() { return std::move(create(settings(true)).value()); }
  PipeResult<std::unique_ptr<PipeClient>> try_open() {
    return harness.pipes().open(harness.name());
  }
  std::unique_ptr<PipeClient> open() { return std::move(try_open().value()); }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }
  // Runs `work` until a timer that is already due fires: the index of the one that ended first
  // (1: the timer, so `work` was waiting).
  template <class T>
  std::size_t race_a_due_timer(boost::asio::awaitable<T> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace asio = boost::asio;
    return run([&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
      auto r = co_await (std::move(work) || now.async_wait(asio::use_awaitable));
      co_return r.index();
    }());
  }
  // Runs `work` and cancels it once it has gone as far as it can without waiting: one thread
  // runs the io_context, so by the time a post comes back `work` has made its first wait.
  template <class T>
  T run_cancelled(boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    return run([&]() -> asio::awaitable<T> {
      const auto executor = co_await asio::this_coro::executor;
      asio::cancellation_signal signal;
      std::optional<T> result;
      std::exception_ptr thrown;
      asio::steady_timer done(executor, std::chrono::steady_clock::time_point::max());
      asio::co_spawn(executor, std::move(work),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T r) {
                       thrown = e;
                       result = std::move(r);
                       done.cancel();
                     }));
      co_await asio::post(executor, asio::use_awaitable);
      signal.emit(asio::cancellation_type::terminal);
      while (!result) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (thrown) std::rethrow_exception(thrown);
      co_return std::move(*result);
    }());
  }
  PipeResult<void> wait_for_client(PipeInstance& instance) {
    return run(instance.wait_for_client());
  }
  PipeResult<std::size_t> write(PipeInstance& instance, std::string_view text) {
    return run(instance.write(std::span<const char>(text.data(), text.size())));
  }
  static std::string read_text(PipeClient& client, std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      auto n = client.read(std::span<char>(buffer, std::min(sizeof buffer, size - out.size())));
      if (!n) break;
      out.append(buffer, *n);
    }
    return out;
  }

  H harness;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

TYPED_TEST_SUITE_P(PipesContract);

TYPED_TEST_P(PipesContract, FurtherInstancesShareTheNameWhichGoesWithTheLastOne) {
  {
    auto first = this->create(this->settings(true));
    ASSERT_TRUE(first);
    auto second = this->create(this->settings(false));
    ASSERT_TRUE(second);
    (*first)->close();
    // The second instance still holds the name and takes a client.
    auto client = this->try_open();
    ASSERT_TRUE(client);
    ASSERT_TRUE(this->wait_for_client(**second));
  }
  EXPECT_EQ(this->try_open().error(), kErrorPipeNotFound);
  EXPECT_TRUE(this->create(this->settings(true)));
}

TYPED_TEST_P(PipesContract, BeyondItsInstanceLimitANameIsBusyForServersAndClients) {
  PipeInstanceSpec two = this->settings(true);
  two.max_instances = 2;
  // A client kept out waits only this long for an instance.
  two.default_timeout_ms = 1;
  auto first = this->create(two);
  ASSERT_TRUE(first);
  two.open_mode &= ~kFileFlagFirstPipeInstance;
  auto second = this->create(two);
  ASSERT_TRUE(second);
  EXPECT_EQ(this->create(two).error(), kErrorPipeBusy);
  auto a = this->open();
  auto b = this->open();
  ASSERT_TRUE(this->wait_for_client(**first));
  ASSERT_TRUE(this->wait_for_client(**second));
  if (TypeParam::kBusyNameTurnsClientsAway) {
    EXPECT_EQ(this->try_open().error(), kErrorPipeBusy);
  }
  // A closed instance makes room for a new one, which takes the next client.
  (*first)->close();
  auto third = this->create(two);
  ASSERT_TRUE(third);
  auto c = this->try_open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(this->wait_for_client(**third));
  ASSERT_EQ(this->write(**third, "third\n"), 6u);
  EXPECT_EQ(this->read_text(**c, 6), "third\n");
}

TYPED_TEST_P(PipesContract, BothEndsOfOneProcessNameItAndAWriteToAGoneClientFindsThePipeClosing) {
  auto instance = this->create_first();
  auto client = this->open();
  ASSERT_TRUE(this->wait_for_client(*instance));
  EXPECT_EQ(instance->client_process_id(), this->harness.own_pid());
  EXPECT_EQ(client->server_process_id(), this->harness.own_pid());
  client.reset();
  EXPECT_EQ(this->write(*instance, "more\n").error(), kErrorPipeNoData);
  const std::string_view more = "more\n";
  const std::span<const char> buffers[] = {std::span<const char>(more.data(), more.size())};
  EXPECT_EQ(this->run(instance->write_gather(buffers)).error(), kErrorPipeNoData);
}

TYPED_TEST_P(PipesContract, AnInstanceWithoutAClientAnswersNotConnected) {
  auto instance = this->create_first();
  const std::string_view text = "x";
  const std::span<const char> buffers[] = {std::span<const char>(text.data(), text.size())};
  EXPECT_EQ(instance->client_process_id().error(), kErrorPipeNotConnected);
  EXPECT_EQ(this->write(*instance, text).error(), kErrorPipeNotConnected);
  EXPECT_EQ(this->run(instance->write_gather(buffers)).error(), kErrorPipeNotConnected);
  EXPECT_EQ(this->run(instance->wait_for_disconnect()).error(), kErrorPipeNotConnected);
  // Nor does a closed one take clients any more.
  instance->close();
  EXPECT_EQ(this->wait_for_client(*instance).error(), kErrorPipeNotConnected);
}

TYPED_TEST_P(PipesContract, ACancelEndsAReadBlockedOnAnotherThreadAndEveryLaterCall) {
  // The server stays connected and silent: only the cancel can end the read, whether it
  // comes before the read waits or after.
  for (const bool read_waits_first : {true, false}) {
    SCOPED_TRACE(read_waits_first ? "the read waits first" : "the cancel may come first");
    auto instance = this->create_first();
    auto client = this->open();
    ASSERT_TRUE(this->wait_for_client(*instance));
    std::promise<PipeResult<std::size_t>> read;
    std::thread reader([&] {
      char buffer[16];
      read.set_value(client->read(buffer));
    });
    auto result = read.get_future();
    if (read_waits_first) {
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    client->cancel();
    EXPECT_EQ(result.get().error(), kErrorOperationAborted);
    reader.join();
    char buffer[16];
    EXPECT_EQ(client->read(buffer).error(), kErrorOperationAborted);
    EXPECT_EQ(client->write(std::string_view("x")).error(), kErrorOperationAborted);
  }
}

TYPED_TEST_P(PipesContract, InstancesShareTheNameAndEachTakesOneClient) {
  std::vector<std::unique_ptr<PipeInstance>> instances;
  for (int i = 0; i < 3; ++i)
    instances.push_back(std::move(this->create(this->settings(i == 0)).value()));
  std::vector<std::unique_ptr<PipeClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(this->open());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(this->wait_for_client(*instances[i]));
    EXPECT_EQ(instances[i]->client_process_id(), this->harness.own_pid());
    ASSERT_EQ(this->write(*instances[i], "instance " + std::to_string(i) + "\n"), 11u);
  }
  std::vector<std::string> lines;
  for (auto& c : clients) lines.push_back(this->read_text(*c, 11));
  const std::set<std::string> heard(lines.begin(), lines.end());
  EXPECT_EQ(heard, (std::set<std::string>{"instance 0\n", "instance 1\n", "instance 2\n"}));
  // A closed instance ends its client's stream after what it wrote last; the others stay.
  ASSERT_EQ(this->write(*instances[0], "!"), 1u);
  instances[0]->close();
  instances.erase(instances.begin());
  for (auto& i : instances) ASSERT_EQ(this->write(*i, "?"), 1u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const bool closed = lines[i] == "instance 0\n";
    EXPECT_EQ(this->read_text(*clients[i], 1), closed ? "!" : "?");
    if (!closed) continue;
    char byte = 0;
    EXPECT_EQ(clients[i]->read(std::span<char>(&byte, 1)).error(), kErrorPipeBrokenPipe);
  }
}

TYPED_TEST_P(PipesContract, AWaitForAClientIsCancelledAndTheInstanceStillServes) {
  auto instance = this->create_first();
  EXPECT_EQ(this->race_a_due_timer(instance->wait_for_client()), 1u);
  EXPECT_EQ(instance->client_process_id().error(), kErrorPipeNotConnected);
  // This time the wait is under way before the client comes.
  auto connected = this->start(instance->wait_for_client());
  auto client = this->open();
  EXPECT_TRUE(connected.get());
  EXPECT_EQ(instance->client_process_id(), this->harness.own_pid());
  // And with the client there before the wait.
  auto again = this->create(this->settings(false));
  ASSERT_TRUE(again);
  EXPECT_EQ(this->race_a_due_timer((*again)->wait_for_client()), 1u);
  auto second = this->open();
  EXPECT_TRUE(this->wait_for_client(**again));
}

// How a client leaves, or stays, while the server waits for it to go.
TYPED_TEST_P(PipesContract, AWaitForDisconnectEndsOnceTheClientHasGoneAndOnlyThen) {
  struct Case {
    const char* name;
    std::size_t unread;  // bytes the client writes into the pipe first
    bool leave_before_the_wait;
  };
  const Case cases[] = {
      {"left before the wait", 0, true},
      {"leaves during the wait", 0, false},
      {"leaves bytes unread, then goes", 3000, false},
      {"left with bytes unread before the wait", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = this->create_first();
    EXPECT_EQ(this->run(instance->wait_for_disconnect()).error(), kErrorPipeNotConnected);
    auto client = this->open();
    ASSERT_TRUE(this->wait_for_client(*instance));
    if (c.unread > 0) {
      const std::string bytes(c.unread, 'x');
      ASSERT_EQ(client->write(bytes), c.unread);
    }
    if (c.leave_before_the_wait) {
      client.reset();
      EXPECT_EQ(this->run(instance->wait_for_disconnect()).error(), kErrorPipeBrokenPipe);
      continue;
    }
    auto gone = this->start(instance->wait_for_disconnect());
    // A line the client reads proves the server side runs; the wait goes on meanwhile.
    ASSERT_EQ(this->write(*instance, "still here\n"), 11u);
    EXPECT_EQ(this->read_text(*client, 11), "still here\n");
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    client.reset();
    ASSERT_EQ(gone.wait_for(TypeParam::kDisconnectBound), std::future_status::ready);
    EXPECT_EQ(gone.get().error(), kErrorPipeBrokenPipe);
  }
}

TYPED_TEST_P(PipesContract, AWaitForDisconnectIsCancelledAndTheNextOneStillSeesTheClientGo) {
  auto instance = this->create_first();
  auto client = this->open();
  ASSERT_TRUE(this->wait_for_client(*instance));
  EXPECT_EQ(this->race_a_due_timer(instance->wait_for_disconnect()), 1u);
  // The cancelled wait took nothing from the pipe: the client still hears the server.
  ASSERT_EQ(this->write(*instance, "ok"), 2u);
  EXPECT_EQ(this->read_text(*client, 2), "ok");
  client.reset();
  EXPECT_EQ(this->run(instance->wait_for_disconnect()).error(), kErrorPipeBrokenPipe);
}

TYPED_TEST_P(PipesContract, BytesAClientLeavesUnreadDoNotEndTheWaitForItToGo) {
  auto instance = this->create_first();
  auto client = this->open();
  ASSERT_TRUE(this->wait_for_client(*instance));
  EXPECT_EQ(client->write(std::string_view("hello")), 5u);
  EXPECT_EQ(this->race_a_due_timer(instance->wait_for_disconnect()), 1u);
}

// The client's bytes may end the wait's first look, so the cancel meets either that look or the
// wait that follows it; both end with the cancel's code, never with an exception.
TYPED_TEST_P(PipesContract, AWaitCancelledWhileTheClientsBytesWaitUnreadEndsWithItsCode) {
  auto instance = this->create_first();
  auto client = this->open();
  ASSERT_TRUE(this->wait_for_client(*instance));
  ASSERT_EQ(client->write(std::string_view("hello")), 5u);
  EXPECT_EQ(this->run_cancelled(instance->wait_for_disconnect()).error(), kErrorOperationAborted);
  client.reset();
  EXPECT_EQ(this->run(instance->wait_for_disconnect()).error(), kErrorPipeBrokenPipe);
}

TYPED_TEST_P(PipesContract, AWaitUntilReadEndsOnceTheClientHasReadAllItWasSent) {
  auto instance = this->create_first();
  EXPECT_EQ(this->run(instance->wait_until_read()).error(), kErrorPipeNotConnected);
  auto client = this->open();
  ASSERT_TRUE(this->wait_for_client(*instance));
  // Nothing was written: the client has read it all.
  EXPECT_TRUE(this->run(instance->wait_until_read()));
  ASSERT_EQ(this->write(*instance, "line\n"), 5u);
  // The wait goes on while the line waits unread, and a cancel ends it.
  EXPECT_EQ(this->race_a_due_timer(instance->wait_until_read()), 1u);
  EXPECT_EQ(this->run_cancelled(instance->wait_until_read()).error(), kErrorOperationAborted);
  auto read = this->start(instance->wait_until_read());
  EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The cancelled waits took nothing from the pipe.
  EXPECT_EQ(this->read_text(*client, 5), "line\n");
  ASSERT_EQ(read.wait_for(TypeParam::kDisconnectBound), std::future_status::ready);
  EXPECT_TRUE(read.get());
  // A client that goes with a line unread ends the wait too.
  ASSERT_EQ(this->write(*instance, "more\n"), 5u);
  auto gone = this->start(instance->wait_until_read());
  client.reset();
  EXPECT_EQ(gone.wait_for(TypeParam::kDisconnectBound), std::future_status::ready);
}

TYPED_TEST_P(PipesContract, ADescriptorThatDoesNotConvertIsTheConversionsError) {
  const char* texts[] = {"D:(A;;GA;;;XX)", "D:(A;;QQ;;;AU)", "D:(A;;GA;;;S-1-5-x)", "nonsense",
                         "D:(A;;GA;;;SY"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto created = this->create(this->settings(true, text));
    ASSERT_FALSE(created);
    const PipeCode code = created.error();
    EXPECT_TRUE((code >= kErrorDescriptorFirst && code <= kErrorDescriptorLast) || code == 87u)
        << code;
    if (const auto exact = this->harness.descriptor_code(text)) {
      EXPECT_EQ(code, *exact);
    }
    EXPECT_EQ(this->try_open().error(), kErrorPipeNotFound);
  }
  // The service's own list converts.
  EXPECT_TRUE(this->create(this->settings(true, "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)")));
}

TYPED_TEST_P(PipesContract, OnlyNamesInTheLocalPipeNamespaceArePipes) {
  const char* names[] = {"pivane", R"(\\.\pipe\)", R"(C:\pivane-test)", R"(\\server\pipe\x)",
                         R"(\\.\pip\x)"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(this->harness.pipes().open(name).error(), kErrorPipeInvalidName);
    PipeInstanceSpec s = this->settings(true);
    s.name = name;
    EXPECT_EQ(this->create(s).error(), kErrorPipeInvalidName);
  }
  // Pipe names ignore case.
  auto instance = this->create_first();
  std::string upper = this->harness.name();
  upper.replace(0, 9, R"(\\.\PIPE\)");
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_TRUE(this->harness.pipes().open(upper));
}

REGISTER_TYPED_TEST_SUITE_P(PipesContract, FurtherInstancesShareTheNameWhichGoesWithTheLastOne,
                            BeyondItsInstanceLimitANameIsBusyForServersAndClients,
                            BothEndsOfOneProcessNameItAndAWriteToAGoneClientFindsThePipeClosing,
                            AnInstanceWithoutAClientAnswersNotConnected,
                            ACancelEndsAReadBlockedOnAnotherThreadAndEveryLaterCall,
                            InstancesShareTheNameAndEachTakesOneClient,
                            AWaitForAClientIsCancelledAndTheInstanceStillServes,
                            AWaitForDisconnectEndsOnceTheClientHasGoneAndOnlyThen,
                            AWaitForDisconnectIsCancelledAndTheNextOneStillSeesTheClientGo,
                            BytesAClientLeavesUnreadDoNotEndTheWaitForItToGo,
                            AWaitCancelledWhileTheClientsBytesWaitUnreadEndsWithItsCode,
                            AWaitUntilReadEndsOnceTheClientHasReadAllItWasSent,
                            ADescriptorThatDoesNotConvertIsTheConversionsError,
                            OnlyNamesInTheLocalPipeNamespaceArePipes);

}  // namespace pivane::platform::contract
