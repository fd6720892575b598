// A readable one-line rendering of the variant a RendezvousMessage holds,
// used in error texts about unexpected answers:
//   None
//   Some(RegisterPeerResponse(RegisterPeerResponse { request_pk: true, unknown_fields: ... }))
// Every field is listed, defaults included, in declaration order; the last
// entry is always the unknown-field record.
#pragma once

#include <string>

namespace pemvo::rd_proto {
class RendezvousMessage;
}

namespace pemvo::rd_host {

std::string render_rendezvous_slot(const rd_proto::RendezvousMessage& message);

}  // namespace pemvo::rd_host
