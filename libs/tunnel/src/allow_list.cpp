/*
 * Decides whether a "host:port" target matches one of the configured patterns, purely as text: no
 * name is resolved and "080" does not match port "80".
 */
#include "tunnel/allow_list.h"

namespace pemvo::tunnel {

namespace {

struct HostPortText {
  std::string_view host;
  std::string_view port;
};

// The last colon splits, so "[::1]:80" gives "[::1]" and "80"; `out` only views `text`.
bool split_last_colon(std::string_view text, HostPortText& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  out = {text.substr(0, colon), text.substr(colon + 1)};
  return true;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_host(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  if (pattern.size() != host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (fold(pattern[i]) != fold(host[i])) return false;
  }
  return true;
}

}  // namespace

// An empty list permits everything, even a target without a colon; otherwise such a target is
// refused and such a pattern skipped.
bool target_allowed(std::span<const std::string> patterns, std::string_view target) {
  if (patterns.empty()) return true;
  HostPortText t;
  if (!split_last_colon(target, t)) return false;
  for (const std::string& pattern : patterns) {
    HostPortText p;
    if (!split_last_colon(pattern, p)) continue;
    if (same_host(p.host, t.host) && (p.port == "*" || p.port == t.port)) return true;
  }
  return false;
}

}  // namespace pemvo::tunnel
