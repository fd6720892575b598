// A readable one-line rendering of the variant a RendezvousMessage holds,
// used in error texts about unexpected answers:
//   None
//   Some(RegisterPeerResponse(RegisterPeerResponse { request_pk: true, unknown_fields: ... }))
// Every field is listed, defaults included, in declaration order; the last
// entry is always the unknown-field record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pemvo::rd_proto {
class RendezvousMessage;
}

namespace pemvo::rd_host {

std::string render_rendezvous_slot(const rd_proto::RendezvousMessage& message);

// The name of a key registration's result code ("ID_EXISTS", ...); empty for
// a code with no name.
std::string_view register_pk_result_name(int32_t code);

}  // namespace pemvo::rd_host
