// The "h2" ingress's hand-back of origin connections as answers end.
#include <boost/asio/post.hpp>

#include "ingress_h2.h"

namespace pemvo::tunnel::h2 {

namespace {

// Answers that end in one wake-up leave in groups of this many.
constexpr size_t kAnswersPerWrite = 4;

}  // namespace

// The origin's answer has ended: its connection goes back. When the pool
// has no room for it, the answers so far are sent first and the requests
// the visitor has sent meanwhile are taken in: they take idle connections,
// where the full pool would close this one only for one of them to dial
// again. One that still finds no room is closed on the helper's thread,
// where there is one: the close, with the origin's side of it, costs as
// much as a connect.
void hand_back(H2Conn& c, const HttpRule& rule, std::shared_ptr<OriginConnection> conn) {
  OriginPool& pool = c.ctx.tables->origin_pool();
  const OriginKey key = origin_key(rule);
  if (pool.is_full(key)) {
    send_answers(c);
    if (c.ctx.helper && pool.is_full(key)) {
      boost::asio::post(c.ctx.helper, [conn = std::move(conn)]() mutable { conn.reset(); });
      return;
    }
  }
  pool.give_back(key, std::move(conn));
}

// Answers ending in one wake-up leave in small groups rather than all at
// its end: the visitor then asks again while the wake-up still runs, and
// its requests take the origin connections of the answers before them.
// Were all of them to come back before any was asked for again, more would
// be idle at once than the pool keeps, and the next requests would dial
// again.
void answer_ended(H2Conn& c) {
  if (++c.answers_unsent >= kAnswersPerWrite) {
    send_answers(c);
  } else {
    wake_writer(c);
  }
}

}  // namespace pemvo::tunnel::h2
