// One control session's HTTP route rules: the rules the allow-list lets
// through, the targets it refused, the idle origin connections kept per
// rule, and the dialer slot. Shared (by shared_ptr) between the session,
// its order tasks and their HTTP servers; it may outlive the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tunnel/messages.h"
#include "tunnel/origin_pool.h"

namespace pemvo::tunnel {

// Reaches local targets in place of direct TCP (an overlay network's
// stack). No build of the agent supplies one yet; the slot is handed on.
class Dialer;

// What the agent's run time shares with every tunnel session: the dialer
// slot (empty in this build).
struct TunnelShared {
  std::shared_ptr<Dialer> dialer;
};

class RuleTables {
 public:
  explicit RuleTables(std::shared_ptr<Dialer> dialer) : dialer_(std::move(dialer)) {}

  // Replaces both tables with the rules of one `routes` message: those whose
  // `service` the allow-list permits go to the allowed table, the others'
  // services to the refused table (each logged as a WARN); a later rule with
  // the same id replaces an earlier one. Both maps are built before any lock
  // is taken; each write lock is held only for its swap, allowed first.
  // Then, under the pool lock only, the idle connections of origins that no
  // allowed rule names any more are closed.
  void replace(std::vector<HttpRule> rules, std::span<const std::string> allow_targets);

  size_t allowed_count() const;
  // A copy of the allowed rule with this id.
  std::optional<HttpRule> allowed_rule(int64_t id) const;
  // The refused target of this id.
  std::optional<std::string> refused_target(int64_t id) const;

  OriginPool& origin_pool() { return pool_; }
  const std::shared_ptr<Dialer>& dialer() const { return dialer_; }

 private:
  mutable std::shared_mutex allowed_mu_;
  std::map<int64_t, HttpRule> allowed_;
  mutable std::shared_mutex refused_mu_;
  std::map<int64_t, std::string> refused_;
  OriginPool pool_;
  const std::shared_ptr<Dialer> dialer_;
};

std::shared_ptr<RuleTables> new_rule_tables(std::shared_ptr<Dialer> dialer);

}  // namespace pemvo::tunnel
