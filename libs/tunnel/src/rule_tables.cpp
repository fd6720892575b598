#include "tunnel/rule_tables.h"

#include <set>

#include "base/log.h"
#include "tunnel/allow_list.h"

namespace pemvo::tunnel {

void RuleTables::replace(std::vector<HttpRule> rules, std::span<const std::string> allow_targets) {
  auto set = std::make_shared<RuleSet>();
  for (HttpRule& rule : rules) {
    if (target_allowed(allow_targets, rule.service)) {
      const int64_t id = rule.id;
      set->allowed.insert_or_assign(id, std::move(rule));
    } else {
      PEMVO_WARN("pemvo_tunnel::ingress", "伺服器要求連的目標不在本機允許清單（allow_targets），拒絕",
                 {"rule", rule.name}, {"target", rule.service});
      set->refused.insert_or_assign(rule.id, std::move(rule.service));
    }
  }
  // Idle connections are kept per whole origin, so those of an origin that
  // no rule names any more would never be handed out nor closed.
  std::set<OriginKey> origins;
  for (const auto& [id, rule] : set->allowed) origins.insert(origin_key(rule));
  std::shared_ptr<const RuleSet> old = std::move(set);
  {
    std::lock_guard lock(rules_mu_);
    rules_.swap(old);
  }
  generation_.fetch_add(1, std::memory_order_release);
  pool_.retain_only(origins);
  // The old tables go here, outside the lock, unless a reader still holds them.
}

std::shared_ptr<const RuleSet> RuleTables::rules() const {
  std::lock_guard lock(rules_mu_);
  return rules_;
}

size_t RuleTables::allowed_count() const { return rules()->allowed.size(); }

std::optional<HttpRule> RuleTables::allowed_rule(int64_t id) const {
  const auto set = rules();
  auto it = set->allowed.find(id);
  if (it == set->allowed.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RuleTables::refused_target(int64_t id) const {
  const auto set = rules();
  auto it = set->refused.find(id);
  if (it == set->refused.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<RuleTables> new_rule_tables(std::shared_ptr<Dialer> dialer) {
  return std::make_shared<RuleTables>(std::move(dialer));
}

}  // namespace pemvo::tunnel
