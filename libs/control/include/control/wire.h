// Reading and writing the control protocol's JSON, and decoding one message of
// the streamed network map.
//
// Reading: every member may be absent and takes its default; members a record
// does not list are skipped (Hostinfo keeps them); a listed member given twice
// fails with "duplicate field `X`"; null is accepted only where the record
// holds a std::optional; records other than Hostinfo and the registration
// answers may also come as arrays of their values in declared order. Errors
// end with " at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_write.h"
#include "control/records.h"

namespace pemvo::control {

// ---- writers (compact JSON, members in the protocol's order)

// The only failure is a time that cannot be written.
base::Result<std::string> write_register_request(const RegisterNodeRequest& req);
base::Result<std::string> write_map_request(const MapPollRequest& req);
// `null` when absent.
std::string write_hostinfo(const std::optional<Hostinfo>& hostinfo);
void write_hostinfo(base::json::Writer& w, const Hostinfo& hostinfo);

// ---- readers of whole bodies (only whitespace may follow the value)

// Answer of GET /key: object form only, both members required.
base::Result<OverTLSPublicKeyResponse> read_server_keys(std::string_view text);
// Answer of a registration: object form only.
base::Result<RegisterResponse> read_register_response(std::string_view text);
// One map message's JSON text.
base::Result<MapResponse> parse_map_response(std::string_view text);
// How a map message's text is read (the element bound above).
base::json::ReaderOptions map_reader_options();

// ---- the map stream: u32 little-endian length, then the payload (one zstd
// frame when it starts with 28 B5 2F FD, else JSON).

// Announced lengths and decompressed sizes above this fail the message with
// "map 訊息過大：N bytes" instead of being buffered.
inline constexpr size_t kMaxMapMessage = 268435456;
// Records a map message's lists may make per byte of its text (beyond the
// reader's slack): a real peer's text is longer than its record, a list of
// empty objects is not.
inline constexpr uint32_t kMapElementBytesPerTextByte = 8;

struct MapMessage {
  MapResponse response;
  size_t consumed = 0;  // 4 + length: what the caller removes from its buffer
};

// nullopt: more bytes are needed. Consumes nothing itself and keeps no state.
// Errors are the decoder's or the JSON reader's own texts.
base::Result<std::optional<MapMessage>> decode_map_message(std::span<const uint8_t> buffer);

// ---- record readers for base::json (member<>, lists and optionals find them)

namespace json = base::json;

bool read_value(json::Reader& r, NodePublicKey& v);
bool read_value(json::Reader& r, DiscoPublicKey& v);
bool read_value(json::Reader& r, MachinePublicKey& v);
bool read_value(json::Reader& r, ProtoTime& v);
bool read_value(json::Reader& r, Hostinfo& v);
bool read_value(json::Reader& r, User& v);
bool read_value(json::Reader& r, Login& v);
bool read_value(json::Reader& r, UserProfile& v);
bool read_value(json::Reader& r, Node& v);
bool read_value(json::Reader& r, PeerChange& v);
bool read_value(json::Reader& r, DERPNode& v);
bool read_value(json::Reader& r, DERPRegion& v);
bool read_value(json::Reader& r, DERPMap& v);
bool read_value(json::Reader& r, Resolver& v);
bool read_value(json::Reader& r, DNSRecord& v);
bool read_value(json::Reader& r, DNSConfig& v);
bool read_value(json::Reader& r, PortRange& v);
bool read_value(json::Reader& r, NetPortRange& v);
bool read_value(json::Reader& r, FilterRule& v);
bool read_value(json::Reader& r, SSHPrincipal& v);
bool read_value(json::Reader& r, SSHAction& v);
bool read_value(json::Reader& r, SSHRule& v);
bool read_value(json::Reader& r, SSHPolicy& v);
bool read_value(json::Reader& r, MapResponse& v);

// Reads one whole text as a T (any of the records above).
template <class T>
base::Result<T> parse_record(std::string_view text, json::ReaderOptions options = {}) {
  T value{};
  base::Status st = json::parse(text, [&](json::Reader& r) { return read_value(r, value); }, options);
  if (!st.ok()) return std::move(st).error();
  return value;
}

}  // namespace pemvo::control
