// Who may send files to this node: the sender of each accepted connection is
// looked up in the network map once, when the connection comes in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/socket_address.h"
#include "control/records.h"

namespace pemvo::filedrop {

// The identity of one accepted connection's sender.
struct FiledropSender {
  std::string id;    // safe inside a file name; part of its partial files' names
  std::string name;  // shown in logs
  bool operator==(const FiledropSender&) const = default;
};

// Either the sender or the text every request of the connection is refused with.
using CallerVerdict = std::variant<FiledropSender, std::string>;

// None when `peer` may send to `self`, else the refusal text.
std::optional<std::string> filedrop_allowed(const control::Node& self, const control::Node& peer);
FiledropSender filedrop_sender_of(const control::Node& peer);

// The verdict for a connection from `source`: `self` is this node's record
// (absent before the first map), `peers` the map's peers in map order.
CallerVerdict resolve_peerapi_caller(const control::Node* self, std::span<const control::Node> peers,
                                     const base::IpAddress& source);

// The two "Services" entries announcing the PeerAPI port, "peerapi4" first.
control::JsonValue peerapi_services(std::uint16_t port);

}  // namespace pemvo::filedrop
