// The completion token of the ingress and the orders.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemvo::tunnel {

// An operation's error comes back beside its result instead of as an
// exception.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pemvo::tunnel
