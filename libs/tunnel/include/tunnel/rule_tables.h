// One control session's HTTP route rules: the rules the allow-list lets
// through, the targets it refused, the idle origin connections kept per
// rule, and the dialer slot. Shared (by shared_ptr) between the session,
// its order tasks and their HTTP servers; it may outlive the session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The two tables as one `routes` message left them; never changed after.
struct RuleSet {
  std::map<int64_t, HttpRule> allowed;
  std::map<int64_t, std::string> refused;  // their targets
};

class RuleTables {
 public:
  explicit RuleTables(std::shared_ptr<Dialer> dialer) : dialer_(std::move(dialer)) {}

  // Replaces both tables with the rules of one `routes` message: those whose
  // `service` the allow-list permits go to the allowed table, the others'
  // services to the refused table (each logged as a WARN); a later rule with
  // the same id replaces an earlier one. Both are built before the lock is
  // taken, which is held only for the swap. Then, under the pool lock
  // only, the idle connections of origins that no allowed rule names any
  // more are closed.
  void replace(std::vector<HttpRule> rules, std::span<const std::string> allow_targets);

  // The tables as they stand; `generation()` moves on with every replace(),
  // so a reader that keeps them (RuleView) takes them again only then.
  std::shared_ptr<const RuleSet> rules() const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  size_t allowed_count() const;
  // A copy of the allowed rule with this id.
  std::optional<HttpRule> allowed_rule(int64_t id) const;
  // The refused target of this id.
  std::optional<std::string> refused_target(int64_t id) const;

  OriginPool& origin_pool() { return pool_; }
  const std::shared_ptr<Dialer>& dialer() const { return dialer_; }

 private:
  mutable std::mutex rules_mu_;
  std::shared_ptr<const RuleSet> rules_ = std::make_shared<const RuleSet>();
  std::atomic<uint64_t> generation_{0};
  OriginPool pool_;
  const std::shared_ptr<Dialer> dialer_;
};

// One connection's view of the rules: the tables it took last, taken again
// only after a replace(), so that a request takes no lock and copies no rule
// (locks and counts shared by the threads serving visitors would pass
// between their caches with every request).
class RuleView {
 public:
  // Valid until the next call.
  const RuleSet& current(const RuleTables& tables) {
    const uint64_t generation = tables.generation();
    if (!rules_ || generation != generation_) {
      // At least as new as `generation`: the tables are swapped before it
      // moves on.
      rules_ = tables.rules();
      generation_ = generation;
    }
    return *rules_;
  }

 private:
  uint64_t generation_ = 0;
  std::shared_ptr<const RuleSet> rules_;
};

std::shared_ptr<RuleTables> new_rule_tables(std::shared_ptr<Dialer> dialer);

}  // namespace pemvo::tunnel
