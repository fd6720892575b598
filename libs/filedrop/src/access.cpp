/*
 * Decides whether the node behind a source address may use the file drop here, and under which
 * identity. resolve_peerapi_caller finds the peer that owns the address, puts it through
 * filedrop_allowed, and gives either the refusal text or the sender built from that peer. Nothing
 * is kept between calls, so each answer rests on the node data passed in.
 */
#include "filedrop/access.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"

namespace pemvo::filedrop {

namespace {

bool holds_file_sharing(const control::Node& node) {
  const std::string cap(control::kFileSharingCapability);
  return node.cap_map.contains(cap) ||
         std::find(node.capabilities.begin(), node.capabilities.end(), cap) != node.capabilities.end();
}

bool has_address(const control::Node& node, const base::IpAddress& ip) {
  for (const std::string& prefix : node.addresses) {
    const auto addr = base::parse_ip_address(std::string_view(prefix).substr(0, prefix.find('/')));
    if (addr && *addr == ip) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> filedrop_allowed(const control::Node& self, const control::Node& peer) {
  if (!holds_file_sharing(self)) return "這台沒有開放 Filedrop（伺服器沒有給 file-sharing 能力）";
  if (!self.tags.empty() || !peer.tags.empty())
    return "帶標籤的裝置不能用 Filedrop：只能在同一個使用者自己的裝置之間傳";
  // User 0 is refused by itself, since two nodes without a user would otherwise count as the same
  // user.
  if (self.user == 0 || self.user != peer.user) return "Filedrop 只能傳給同一個使用者自己的裝置";
  return std::nullopt;
}

FiledropSender filedrop_sender_of(const control::Node& peer) {
  FiledropSender s;
  const std::string_view stable = peer.stable_id;
  for (size_t at = 0; at < stable.size();) {
    const auto ch = base::decode_utf8(stable, at);
    const char32_t c = ch ? ch->scalar : 0;
    // Dots become '_' as well, so an id can't match the tail of a longer one where list_partials
    // compares the ".{id}.partial" ending.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    s.id.push_back(keep ? static_cast<char>(c) : '_');
    // Bytes that are not UTF-8 advance by one, so the loop ends on any input.
    at += ch ? ch->length : 1;
  }
  if (s.id.empty()) s.id = fmt::format("n{}", peer.id);
  s.name = peer.name.substr(0, peer.name.find('.'));
  if (s.name.empty()) s.name = peer.hostinfo.hostname;
  return s;
}

CallerVerdict resolve_peerapi_caller(const control::Node* self, std::span<const control::Node> peers,
                                     const base::IpAddress& source) {
  if (!self) return std::string("這台還沒拿到 netmap");
  for (const control::Node& peer : peers) {
    if (!has_address(peer, source)) continue;
    if (auto refusal = filedrop_allowed(*self, peer)) return std::move(*refusal);
    return filedrop_sender_of(peer);
  }
  return fmt::format("{} 不在這台看得到的節點裡", base::format_ip_address(source));
}

control::JsonValue peerapi_services(std::uint16_t port) {
  return control::services_value({{"peerapi4", port}, {"peerapi6", port}});
}

}  // namespace pemvo::filedrop
