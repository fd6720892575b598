#include "serve_executor.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/origin.h"
#include "tunnel/session.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Status;

namespace {

// The io_context executor behind `executor` or behind its strand.
std::optional<asio::io_context::executor_type> io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return *io;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = strand->get_inner_executor();  // a copy: target() points into it
    if (const auto* io = inner.target<asio::io_context::executor_type>()) return *io;
  }
  return std::nullopt;
}

// Held by an io_context that one thread alone runs (mark_one_thread).
class OneThreadMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// Whether one thread alone runs `io`: its executor then runs one handler at
// a time, which is all a strand would add.
bool runs_on_one_thread(asio::io_context& io) { return asio::has_service<OneThreadMark>(io); }

}  // namespace

void mark_one_thread(asio::io_context& io) {
  if (!asio::has_service<OneThreadMark>(io)) asio::make_service<OneThreadMark>(io);
}

asio::awaitable<Status> serve_on_own_executor(tcp::socket relay,
                                              std::function<asio::awaitable<Status>(tcp::socket)> serve) {
  auto io = io_executor_of(relay.get_executor());
  if (!io) io = io_executor_of(co_await asio::this_coro::executor);
  const bool moved = io && move_socket(relay, *io);
  asio::awaitable<Status> served = serve(std::move(relay));
  if (!io) co_return co_await std::move(served);
  if (moved && runs_on_one_thread(io->context())) {
    auto spawned = asio::co_spawn(*io, std::move(served), asio::use_awaitable);
    co_return co_await std::move(spawned);
  }
  const auto strand = asio::make_strand(*io);
  auto spawned = asio::co_spawn(strand, std::move(served), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::any_io_executor one_at_a_time(const asio::any_io_executor& executor) {
  if (auto io = io_executor_of(executor); io && runs_on_one_thread(io->context())) return *io;
  return asio::make_strand(executor);
}

}  // namespace pemvo::tunnel
