// The strand a task runs on. The operations a coroutine awaits together (`a || b`) are
// coroutines of their own on its executor, and the first to end cancels the others from
// its thread: on the run time's several threads they must take turns, so every task and
// every pipe subscriber runs on a strand of its own, and tasks still run side by side.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace pivane::service::runtime {

namespace asio = boost::asio;

using Strand = asio::strand<asio::any_io_executor>;

// A new strand on the threads `executor` runs on. Made from a strand, it shares that
// strand's threads but not its turns, so a task's subscribers never wait for the task.
inline Strand new_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<Strand>()) return Strand(strand->get_inner_executor());
  return Strand(executor);
}

}  // namespace pivane::service::runtime
