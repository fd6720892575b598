/*
 * Turns the network map and the data plane's counters into the text shown to the user, and
 * supplies the name helpers that the request server also uses for finding peers.
 * format_dataplane_status puts format_status in front and adds relay, traffic and per-peer lines.
 * Names, addresses and tags received from the network go through shown_peer_text before they are
 * printed, and that cleaning comes before padding so that columns are measured on what is shown.
 */
#include "vpn_node/ipc_status.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/socket_address.h"
#include "base/unicode.h"
#include "vpn_node/ipc_node.h"

namespace pemvo::vpn_node {

namespace {

std::string_view trim_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Cleans the items one by one but adds `sep` as it is, so the separator must be the caller's own
// text.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += shown_peer_text(items[i]);
  }
  return out;
}

// Builds one table row with columns of 16, 20 and 6 characters. A peer without addresses gets a
// blank first column, which keeps the later ones in line.
std::string peer_line(const control::Node& peer) {
  const std::string_view first_addr =
      peer.addresses.empty() ? std::string_view() : std::string_view(peer.addresses.front());
  std::string line = "  ";
  line += pad_scalars(shown_peer_text(first_addr.substr(0, first_addr.find('/'))), 16);
  line += ' ';
  line += pad_scalars(shown_peer_text(first_label(peer.name)), 20);
  line += ' ';
  line += pad_scalars(shown_peer_text(peer.hostinfo.os), 6);
  line += ' ';
  // Three states: a dash when the map does not say, otherwise online or offline.
  line += !peer.online ? "—" : (*peer.online ? "上線" : "離線");
  std::vector<std::string> items;
  if (!peer.primary_routes.empty()) items.push_back("轉送 " + joined(peer.primary_routes, ", "));
  // A peer counts as an exit node when its allowed ranges include the IPv4 default route; the IPv6
  // one is not looked at.
  if (std::find(peer.allowed_ips.begin(), peer.allowed_ips.end(), "0.0.0.0/0") != peer.allowed_ips.end()) {
    items.emplace_back("exit node");
  }
  if (!peer.tags.empty()) items.push_back(joined(peer.tags, ","));
  if (!items.empty()) {
    line += "  ";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) line += " · ";
      line += items[i];
    }
  }
  line += '\n';
  return line;
}

}  // namespace

// Returns a view into the argument, so the caller's string must outlive it. A name without a dot
// comes back whole.
std::string_view first_label(std::string_view name) { return name.substr(0, name.find('.')); }

// `trailing` is a set of characters, not a suffix: "Laptop.:" with ":." gives "laptop". Only ASCII
// letters are folded, so other scripts must match exactly. Both sides of a comparison have to pass
// through here.
std::string name_for_matching(std::string_view text, std::string_view trailing) {
  while (!text.empty() && trailing.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return base::ascii_lowercase(text);
}

// The largest size_t is passed as the limit, so long text is not cut here.
std::string shown_peer_text(std::string_view text) {
  return base::sanitize_peer_text(text, std::numeric_limits<size_t>::max());
}

// Counts characters rather than bytes: "筆電" is 6 bytes but 2 scalars, so a width of 6 adds 4
// spaces. Text already at or over the width is returned uncut. Glyphs that fill two terminal cells
// still count as one.
std::string pad_scalars(std::string_view text, size_t width) {
  // Scalars of valid UTF-8: every byte that does not continue a sequence.
  const auto scalars = static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  std::string out(text);
  if (scalars < width) out.append(width - scalars, ' ');
  return out;
}

std::string format_status(const control::MapResponse& map) {
  std::string out;
  if (map.node) {
    const auto& self = *map.node;
    out += "這台：" + shown_peer_text(trim_trailing_dots(self.name)) + "（" + joined(self.addresses, ", ") + "）\n";
    if (self.expired) out += "  金鑰已到期：重新執行 `pemvo-agent vpn up` 登入\n";
  }
  if (map.peers.empty()) {
    out += "看得到的節點：沒有（存取政策沒有允許任何往來，或 tailnet 裡只有這台）\n";
  } else {
    // Sorts pointers because the map is const and its nodes need not be copied. They stay valid as
    // long as `map` does, and peers with equal names keep the map's order.
    std::vector<const control::Node*> peers;
    for (const auto& p : map.peers) peers.push_back(&p);
    std::stable_sort(peers.begin(), peers.end(),
                     [](const control::Node* a, const control::Node* b) { return a->name < b->name; });
    out += fmt::format("看得到的節點（{}）：\n", peers.size());
    for (const auto* p : peers) out += peer_line(*p);
  }
  // The DNS line appears only when there is something to say. With routes but no resolvers it
  // states that the device keeps its own resolvers and then lists the split domains.
  if (map.dns_config && (!map.dns_config->resolvers.empty() || !map.dns_config->routes.empty())) {
    const auto& dns = *map.dns_config;
    std::vector<std::string> resolvers;
    for (const auto& r : dns.resolvers) resolvers.push_back(r.addr);
    out += "DNS：" + (resolvers.empty() ? std::string("裝置原本的") : joined(resolvers, ", "));
    if (!dns.routes.empty()) {
      std::vector<std::string> domains;
      for (const auto& [domain, unused] : dns.routes) domains.push_back(domain);
      out += "；分流 " + joined(domains, ", ");
    }
    out += '\n';
  }
  return out;
}

// 1023 gives "1023 B" and 1536 gives "1.5 KiB". MiB is the largest unit, so 5 GiB is shown as
// "5120.0 MiB".
std::string format_data_amount(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Parts the node cannot supply are left out: without a map the text starts at the relay line, and
// counters and file receiving appear only when present.
std::string format_dataplane_status(const NodeView& node) {
  std::string out;
  if (auto map = node.network_map()) out = format_status(*map);
  out += node.derp_connected() ? "資料面：已連上 DERP 中繼\n" : "資料面：DERP 中繼重連中\n";
  if (auto c = node.mesh_counters()) {
    out += fmt::format("  直連 UDP 埠 {} · 封包：直連送 {}／收 {}、中繼送 {}／收 {}\n", c->udp_port, c->direct_sent,
                       c->direct_received, c->relay_sent, c->relay_received);
  }
  if (auto f = node.filedrop()) {
    out += fmt::format("Filedrop：收檔中（PeerAPI 埠 {}，存在 {}）· ", f->peerapi_port, f->folder.string());
    out += f->waiting_files == 0
               ? std::string("沒有等著取出的檔案")
               : fmt::format("{} 個檔案等著取出：pemvo-agent vpn file get <資料夾>", f->waiting_files);
    out += '\n';
  }
  auto stats = node.peer_stats();
  // Peers that never completed a handshake are removed first; the dereference of
  // last_handshake_age in the loop below relies on this.
  std::erase_if(stats, [](const wg::PeerStats& s) { return !s.last_handshake_age; });
  std::stable_sort(stats.begin(), stats.end(),
                   [](const wg::PeerStats& a, const wg::PeerStats& b) { return a.peer_name < b.peer_name; });
  for (const auto& s : stats) {
    const auto path = node.direct_path(s.node_key);
    const std::string path_text = path ? "直連 " + base::format_socket_address(*path) : std::string("經 DERP 中繼");
    // The cast drops the fraction, so 59.9 seconds is shown as 59.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*s.last_handshake_age).count();
    out += fmt::format("  {} {} · 握手 {} 秒前 · 送 {} · 收 {}\n",
                       pad_scalars(shown_peer_text(first_label(s.peer_name)), 20), path_text, secs,
                       format_data_amount(s.tx_bytes), format_data_amount(s.rx_bytes));
  }
  return out;
}

}  // namespace pemvo::vpn_node
