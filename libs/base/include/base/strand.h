// Running a task on a strand of its own.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace pemvo::base {

// A new strand for a task of its own. Its executor comes from `ex`, the
// caller's: when that is itself a strand, the new strand is made on the
// executor beneath it (the run time's threads), so the task neither waits
// for the caller's strand nor holds the caller up.
//
// A task whose parts share state without a lock runs on one.
inline boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return own_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

namespace detail {
template <typename T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` on `executor` and returns its result (an exception escaping it
// is rethrown here); the caller goes on where it runs. The result need not
// be default-constructible.
template <typename T>
Task<T> run_on(boost::asio::any_io_executor executor, Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(std::move(executor), std::move(op), boost::asio::use_awaitable);
  } else {
    std::optional<T> out;
    co_await boost::asio::co_spawn(std::move(executor), detail::store_result(std::move(op), out),
                                   boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Runs `op` on own_strand(the caller's executor) and returns its result (an
// exception escaping it is rethrown here). Inside `op`, this_coro::executor
// is that strand: what `op` spawns there runs one at a time with it; what
// needs to run in parallel goes to own_strand() of it.
template <typename T>
Task<T> on_own_strand(Task<T> op) {
  auto strand = own_strand(co_await boost::asio::this_coro::executor);
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  Task<T> there = run_on(std::move(strand), std::move(op));
  co_return co_await std::move(there);
}

}  // namespace pemvo::base
