// The node's status report: the control layer (what the network map holds)
// and the data layer (what the running data plane sees). Every text taken
// from the map is cleaned of control and direction characters first: a peer
// chooses its own name, system and tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/records.h"

namespace pemvo::vpn_node {

class NodeView;

// `text` cleaned for printing, at any length.
std::string shown_peer_text(std::string_view text);

// A node name up to its first "." (the whole name without one).
std::string_view first_label(std::string_view name);
// `text` without the characters of `trailing` at its end, ASCII letters in
// lower case: how names are matched.
std::string name_for_matching(std::string_view text, std::string_view trailing = ".");

// `text` followed by spaces up to `width` Unicode scalar values; a longer
// text is kept whole.
std::string pad_scalars(std::string_view text, size_t width);

// The control layer of the report for one network map.
std::string format_status(const control::MapResponse& map);

// A byte amount of the data layer: B, KiB, then MiB at any size.
std::string format_data_amount(uint64_t bytes);

// The whole report of a running node: the control layer of its current map
// (when it has one) followed by the data layer.
std::string format_dataplane_status(const NodeView& node);

}  // namespace pemvo::vpn_node
