#include "tunnel/rule_tables.h"

#include <set>

#include "base/log.h"
#include "tunnel/allow_list.h"

namespace pemvo::tunnel {

void RuleTables::replace(std::vector<HttpRule> rules, std::span<const std::string> allow_targets) {
  std::map<int64_t, HttpRule> allowed;
  std::map<int64_t, std::string> refused;
  for (HttpRule& rule : rules) {
    if (target_allowed(allow_targets, rule.service)) {
      const int64_t id = rule.id;
      allowed.insert_or_assign(id, std::move(rule));
    } else {
      PEMVO_WARN("pemvo_tunnel::ingress", "伺服器要求連的目標不在本機允許清單（allow_targets），拒絕",
                 {"rule", rule.name}, {"target", rule.service});
      refused.insert_or_assign(rule.id, std::move(rule.service));
    }
  }
  {
    std::unique_lock lock(allowed_mu_);
    allowed_.swap(allowed);
  }
  {
    std::unique_lock lock(refused_mu_);
    refused_.swap(refused);
  }
  // Idle connections are kept per whole origin, so those of an origin that
  // no rule names any more would never be handed out nor closed.
  std::set<OriginKey> origins;
  {
    std::shared_lock lock(allowed_mu_);
    for (const auto& [id, rule] : allowed_) origins.insert(origin_key(rule));
  }
  pool_.retain_only(origins);
  // The old contents go here, outside the locks.
}

size_t RuleTables::allowed_count() const {
  std::shared_lock lock(allowed_mu_);
  return allowed_.size();
}

std::optional<HttpRule> RuleTables::allowed_rule(int64_t id) const {
  std::shared_lock lock(allowed_mu_);
  auto it = allowed_.find(id);
  if (it == allowed_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RuleTables::refused_target(int64_t id) const {
  std::shared_lock lock(refused_mu_);
  auto it = refused_.find(id);
  if (it == refused_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<RuleTables> new_rule_tables(std::shared_ptr<Dialer> dialer) {
  return std::make_shared<RuleTables>(std::move(dialer));
}

}  // namespace pemvo::tunnel
