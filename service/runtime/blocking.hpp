// Blocking calls (service manager waits, file and IP Helper calls that may stall) run on a
// pool of their own, so the run time's few threads keep serving pipes and watchers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "service/logging.hpp"

namespace pivane::service::runtime {

namespace asio = boost::asio;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  // Waits for the work under way; the pool takes no more after it. Work ends by resuming its
  // caller's executor, so the caller's run time must outlive this.
  void join() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on the pool; the caller resumes on its own executor with the result. Lines
  // the work logs carry the caller's log block.
  template <class Work>
  auto run(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
    using R = std::invoke_result_t<Work&>;
    return asio::co_spawn(
        pool_.get_executor(),
        [w = std::move(work), block = current_log_block()]() mutable -> asio::awaitable<R> {
          const auto outer = current_log_block();
          detail::set_current_block(block);
          struct Restore {
            std::optional<std::uint32_t> outer;
            ~Restore() { detail::set_current_block(outer); }
          } restore{outer};
          co_return w();
        },
        asio::use_awaitable);
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace pivane::service::runtime
