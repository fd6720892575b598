// Where an ingress connection runs.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "base/strand.h"

namespace pemvo::tunnel {

// Runs `serve` on `relay` with the socket and the coroutine on the
// io_context's own executor type where one thread runs that io_context,
// and on a strand of that type otherwise. Each I/O operation then completes
// where it was started and runs there: with a type-erased strand, every
// operation made and dropped a tracked copy of it (a heap copy of the
// strand, reference counts) and handed its completion through it. A relay
// socket that cannot move is served where it is.
boost::asio::awaitable<base::Status> serve_on_own_executor(
    boost::asio::ip::tcp::socket relay,
    std::function<boost::asio::awaitable<base::Status>(boost::asio::ip::tcp::socket)> serve);

// Where tasks given `executor` run one at a time: its io_context's own
// executor when one thread runs that io_context (a strand would add nothing
// but its cost), a strand of `executor` otherwise.
boost::asio::any_io_executor one_at_a_time(const boost::asio::any_io_executor& executor);

// Awaits `task` run on `executor`, one task at a time there (one_at_a_time),
// the caller going on where it runs. Its result need not be
// default-constructible.
template <class T>
boost::asio::awaitable<T> await_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return base::run_on(one_at_a_time(executor), std::move(task));
}

}  // namespace pemvo::tunnel
