// The io_contexts that orders run on.
#pragma once

#include <boost/asio/io_context.hpp>

namespace pemvo::tunnel {

// An io_context whose tasks can be dropped before it is destroyed. Tasks
// left on one may hold sockets of another (pooled origin connections move
// between orders): every context drops its tasks, once all are stopped,
// before the first is destroyed.
class WorkerContext : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void drop_tasks() { shutdown(); }
};

}  // namespace pemvo::tunnel
