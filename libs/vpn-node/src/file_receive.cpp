/*
 * Takes connections that arrive over the netstack, decides from the source address who is calling,
 * and serves each one as a file drop session. The accept loop asks its lookup for a verdict and
 * passes that, with the stream and the shared receiver, to a serving task of its own, so a slow
 * sender does not hold up the next connection.
 */
#include "vpn_node/file_receive.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace pemvo::vpn_node {
namespace asio = boost::asio;

// Without a map, or with a map that has no own node, the lookup still runs, with a null self or an
// empty peer list. `self` points into `map`, which must therefore stay alive during the call.
filedrop::CallerVerdict resolve_peerapi_caller(const control::MapResponse* map, const base::IpAddress& source) {
  const control::Node* self = map && map->node ? &*map->node : nullptr;
  return filedrop::resolve_peerapi_caller(self, map ? std::span<const control::Node>(map->peers)
                                                    : std::span<const control::Node>(), source);
}

asio::awaitable<void> peerapi_accept_task(base::Receiver<netstack::NetstackStream> accepted, PeerApiCallerLookup lookup,
                                          std::shared_ptr<filedrop::FiledropReceiver> receiver,
                                          filedrop::FiledropTiming timing, PeerApiSpawn spawn) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await accepted.receive();
    if (!next) co_return;
    // Must come before the next line, which moves the stream, and the peer address with it, out of
    // `next`.
    filedrop::CallerVerdict verdict = lookup(next->peer_addr.ip);
    auto conn = std::make_unique<netstack::NetstackStreamIo>(std::move(*next));
    auto serving = filedrop::peerapi_serve_conn(std::move(conn), std::move(verdict), receiver, timing);
    if (spawn) {
      spawn(std::move(serving));
    } else {
      asio::co_spawn(asio::make_strand(executor), std::move(serving), asio::detached);
    }
  }
}

FiledropFacts filedrop_facts(const filedrop::FiledropReceiver& receiver, std::uint16_t peerapi_port) {
  return FiledropFacts{receiver.folder(), peerapi_port, filedrop::list_received_files(receiver.folder()).size()};
}

}  // namespace pemvo::vpn_node
