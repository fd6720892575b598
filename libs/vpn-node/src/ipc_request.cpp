// Reading the local channel's request line (the written form is in ipc.cpp).
#include "base/json.h"
#include "vpn_node/ipc_server.h"

namespace pemvo::vpn_node {

namespace json = base::json;
using json::Need;

namespace {

constexpr json::RecordOptions kVariant{.positional_prefix = 1, .surplus_invalid_length = true};
// Arrays and objects open at once, the outermost counting as one.
constexpr uint32_t kMaxRequestDepth = 128;

template <class T>
base::Result<IpcRequest> fill(const json::Record<T>& rec, std::string_view line) {
  // The tag pass has checked the text, its depth and what follows it.
  auto v = rec.parse(line, {.max_depth = kMaxRequestDepth, .skip_counts_depth = true, .positions = false});
  if (!v.ok()) return std::move(v).error();
  return IpcRequest(std::move(*v));
}

}  // namespace

// Goes over the line twice: the first pass checks the JSON and finds which request "cmd" names,
// the second reads the fields with that request's record. {"cmd":"ping","peer":"a","count":3} sets
// variant to 1, and the ping record then reads peer and count.
base::Result<IpcRequest> parse_ipc_request(std::string_view line) {
  // The records are static, so they are built on the first call and shared by later ones.
  static const json::Record<IpcStatus> status("struct variant Request::Status", {}, kVariant);
  static const json::Record<IpcPing> ping("struct variant Request::Ping",
                                          {json::member<&IpcPing::peer>("peer", Need::required),
                                           json::member<&IpcPing::count>("count", Need::required)},
                                          kVariant);
  static const json::Record<IpcFileSend> file_send("struct variant Request::FileSend",
                                                   {json::member<&IpcFileSend::peer>("peer", Need::required)},
                                                   kVariant);
  static const json::Record<IpcFileDir> file_dir("struct variant Request::FileDir", {}, kVariant);

  size_t variant = 0;
  bool array_form = false;
  auto tag_error = json::parse_detailed(
      line,
      [&](json::Reader& r) {
        // The position in this list becomes the variant number, so its order must match the switch
        // below; file_dir, at 3, is the default case.
        return json::scan_tagged(r, "cmd", {"status", "ping", "file_send", "file_dir"},
                                 "internally tagged enum Request", variant, array_form);
      },
      {.max_depth = kMaxRequestDepth, .skip_counts_depth = true});
  // Must return before the switch: variant starts at 0, so a line whose tag could not be read
  // might otherwise be taken for a status request.
  if (tag_error) return tag_error->to_error();
  switch (variant) {
    case 0: return fill(status, line);
    case 1: return fill(ping, line);
    case 2: return fill(file_send, line);
    default: return fill(file_dir, line);
  }
}

}  // namespace pemvo::vpn_node
