// Running a task on a strand of its own.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace pemvo::base {

// Runs `op` on a new strand of the caller's executor and returns its result
// (an exception escaping it is rethrown here), for a task whose parts share
// state without a lock.
//
// Inside `op`, this_coro::executor is the strand; a task that hands out
// work to run in parallel takes the caller's executor as an argument
// instead, since strands made from the strand run one at a time with it.
template <typename T>
Task<T> on_own_strand(Task<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
}

}  // namespace pemvo::base
