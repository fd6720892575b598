// The node's identity and the control server's address: the key file
// (vpn-keys.json) with the machine, node and disco private keys, and the
// normalising of the server address the user typed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/random.h"
#include "base/result.h"
#include "control/setup_text.h"
#include "ts2021/crypto.h"

namespace pemvo::vpn_node {

using ts2021::Key32;

// The three private keys as decoded or generated (not clamped). Every copy
// overwrites its keys with zeros when it goes.
struct NodeKeys {
  Key32 machine{};
  Key32 node{};
  Key32 disco{};

  NodeKeys() = default;
  NodeKeys(const Key32& m, const Key32& n, const Key32& d) : machine(m), node(n), disco(d) {}
  NodeKeys(const NodeKeys&) = default;
  NodeKeys& operator=(const NodeKeys&) = default;
  ~NodeKeys() { wipe(); }
  void wipe();
  bool operator==(const NodeKeys&) const = default;
};

// One key from 64 hexadecimal digits of either case, surrounding Unicode
// white space allowed. Errors: "Odd number of digits", "Invalid character
// 'c' at position N" (in the trimmed text), "金鑰不是 32 bytes".
base::Result<Key32> key_from_hex(std::string_view text);

// The key file's content: an object with `machine`, `node` and `disco` in
// any order (other members ignored) or an array of the three, then each
// value through key_from_hex in that order.
base::Result<NodeKeys> parse_keys_file(std::string_view text);

// The written form: the pretty JSON layout, five lines, lower-case hex, no
// final newline.
std::string format_keys_file(const NodeKeys& keys);

// Three keys from `random` (the OS source in production).
NodeKeys generate_node_keys(base::Random& random);

Key32 node_public_key(const NodeKeys& keys);
Key32 disco_public_key(const NodeKeys& keys);

// Reads the key file at `path`, or creates it (with its missing folders)
// when there is none. A file that another process created first is read
// instead, so two first starts end with one identity. Folder and file
// errors are the system's error alone; a file that does not parse is
// reported and left as it is.
base::Result<NodeKeys> load_or_create_keys(const std::filesystem::path& path,
                                           base::Random& random = base::OsRandom::instance());

// The control server from "host", "host:port", "http://host:port/",
// "https://[v6]:port" and the like (TLS unless "http://").
// Errors: "伺服器網址格式不對：{server}" and "埠不對：{port}".
base::Result<control::ControlServer> parse_server_url(std::string_view text);

}  // namespace pemvo::vpn_node
