/*
 * Converts IP and socket addresses between text and bytes. Parsing is strict: text that does not
 * fit the grammar gives nullopt, never a partial result. Socket addresses split off the port and
 * leave the host to the IP functions, with brackets required around IPv6 and refused around IPv4.
 * Octets are kept in network order, with IPv4 in the first four.
 */
#include "base/socket_address.h"

#include <cstdio>

#include "base/encoding.h"

namespace pemvo::base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal without leading zeros (except "0" itself), at most `max`.
std::optional<uint32_t> parse_decimal(std::string_view s, uint32_t max, size_t max_digits) {
  // The cap on digits also bounds the sum below, so it cannot overflow before it is compared with
  // max.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool parse_v4(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    // The last part takes all that remains, so a surplus dot ends up in it and parse_decimal
    // rejects it.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    auto part = parse_decimal(s.substr(0, dot), 255, 3);
    if (!part) return false;
    out[i] = static_cast<uint8_t>(*part);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

// Collects groups from left to right without the zeros that "::" stands for, notes where it stood
// in gap, and spreads the groups out at the end. out is written only on success.
bool parse_v6(std::string_view s, std::array<uint8_t, 16>& out) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index where "::" stands
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return false;
  }
  while (!s.empty()) {
    if (count == 8) return false;
    // A trailing dotted IPv4 part fills two groups.
    size_t end = s.find(':');
    std::string_view part = s.substr(0, end);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      // The dotted part needs two free groups, so at most six may come before it.
      if (count > 6) return false;
      uint8_t v4[4];
      if (!parse_v4(part, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      s = {};
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    uint32_t g = 0;
    for (char c : part) {
      int d = hex_digit_value(c);
      if (d < 0) return false;
      g = g << 4 | static_cast<uint32_t>(d);
    }
    groups[count++] = static_cast<uint16_t>(g);
    if (end == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(end + 1);
    if (s.starts_with(":")) {
      // A second "::" would leave the number of zeros on each side open.
      if (gap >= 0) return false;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0 && count != 8) return false;
  // "::" must stand for at least one group, so eight written groups leave no room for it.
  if (gap >= 0 && count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    for (int i = 0; i < 8; ++i) full[i] = groups[i];
  } else {
    // Groups after the gap move to the end. For "1::2:3", count is 3 and gap is 1, so tail is 2: 1
    // stays in full[0], while 2 and 3 go to full[6] and full[7].
    const int tail = count - gap;
    for (int i = 0; i < gap; ++i) full[i] = groups[i];
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  }
  for (int i = 0; i < 8; ++i) {
    out[static_cast<size_t>(2 * i)] = static_cast<uint8_t>(full[i] >> 8);
    out[static_cast<size_t>(2 * i + 1)] = static_cast<uint8_t>(full[i]);
  }
  return true;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress ip;
  // A colon alone decides the family, so a zone is accepted only with IPv6.
  if (text.find(':') == std::string_view::npos) {
    if (!parse_v4(text, ip.octets.data())) return std::nullopt;
    return ip;
  }
  ip.is_v6 = true;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    std::string_view zone = text.substr(pct + 1);
    // Ten digits are enough for any 32-bit number and cannot overflow z; the range is checked
    // after the loop.
    if (zone.empty() || zone.size() > 10) return std::nullopt;
    uint64_t z = 0;
    for (char c : zone) {
      if (!is_digit(c)) return std::nullopt;
      z = z * 10 + static_cast<uint64_t>(c - '0');
    }
    if (z > UINT32_MAX) return std::nullopt;
    ip.zone = static_cast<uint32_t>(z);
    text = text.substr(0, pct);
  }
  if (!parse_v6(text, ip.octets)) return std::nullopt;
  return ip;
}

std::string format_ip_address(const IpAddress& ip) {
  char buf[64];
  const auto& o = ip.octets;
  if (!ip.is_v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) {
    g[i] = static_cast<uint16_t>(o[static_cast<size_t>(2 * i)] << 8 | o[static_cast<size_t>(2 * i + 1)]);
  }
  std::string out;
  // IPv4-mapped addresses keep their last four bytes in dotted form.
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", o[12], o[13], o[14], o[15]);
    out = buf;
  } else {
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      // The strict comparison keeps the first of several equally long zero runs.
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    // A single zero group is written as 0, not shortened.
    if (best_len < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // Skips the run; the loop's own ++i accounts for its last group.
        i += best_len - 1;
        continue;
      }
      // After "::" no further colon is needed, and the first group has none before it.
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", g[i]);
      out += buf;
    }
  }
  if (ip.zone != 0) {
    out += '%';
    out += std::to_string(ip.zone);
  }
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535, 5);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::optional<IpAddress> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = parse_ip_address(host.substr(1, host.size() - 2));
    if (ip && !ip->is_v6) return std::nullopt;
  } else {
    ip = parse_ip_address(host);
    // Without brackets the end of an IPv6 host would be ambiguous: "::1:80" could be a host alone
    // or a host with a port.
    if (ip && ip->is_v6) return std::nullopt;
  }
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, static_cast<uint16_t>(*port)};
}

// Writes the form that parse_socket_address reads, with brackets around IPv6 and any zone inside
// them.
std::string format_socket_address(const SocketAddress& addr) {
  std::string host = format_ip_address(addr.ip);
  std::string port = std::to_string(addr.port);
  if (!addr.ip.is_v6) return host + ":" + port;
  return "[" + host + "]:" + port;
}

}  // namespace pemvo::base
