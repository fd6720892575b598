// Waiting for a CancelToken from an Asio coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"

namespace pemvo::base {

// Completes when `token` is cancelled (at once if it already is). Cancelling
// wakes every waiter, whatever thread or io_context it runs on. When the
// wait itself is cancelled (the losing side of a select) it throws
// system_error(operation_aborted).
boost::asio::awaitable<void> wait_cancelled(CancelToken token);

}  // namespace pemvo::base
