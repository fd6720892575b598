/*
 * Sends registration and map requests to the control server as JSON POSTs and turns the answers
 * into results or errors. A registration answer is read whole and then parsed, while a successful
 * map answer is handed on as an open body. read_map_message cuts that body into messages, one per
 * call, keeping leftover bytes and the end flag in the MapStream. Calls on one stream must
 * therefore run one after another.
 */
#include "control/requests.h"

#include <fmt/format.h>

#include "base/compiler.h"
#include "base/unicode.h"
#include "control/wire.h"

namespace pemvo::control {

namespace {

struct Collected {
  std::vector<std::uint8_t> bytes;
  bool cut = false;  // the body went on past the cap
};

// The whole body, or its first `cap` bytes.
Awaitable<base::Result<Collected>> collect(ts2021::H2Body& body, std::size_t cap) {
  Collected out;
  for (;;) {
    PEMVO_CO_TRY(auto chunk, co_await body.next());
    if (!chunk) co_return out;
    // This cannot wrap, since at most `room` bytes are added each time. With a cap of 10 and 8
    // bytes held, a chunk of 5 adds 2 and sets `cut`; a body of exactly 10 bytes is not cut.
    const std::size_t room = cap - out.bytes.size();
    out.bytes.insert(out.bytes.end(), chunk->begin(),
                     chunk->begin() + static_cast<std::ptrdiff_t>(std::min(room, chunk->size())));
    if (chunk->size() > room) {
      out.cut = true;
      co_return out;
    }
  }
}

std::string_view text_of(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Awaitable<base::Result<ts2021::H2Response>> post_json(const ControlClient& client, std::string path,
                                                      const std::string& json) {
  ts2021::H2Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = client.authority;
  req.path = std::move(path);
  req.headers = {{"content-type", "application/json"}};
  req.body.assign(json.begin(), json.end());
  co_return co_await client.sender.request(std::move(req));
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Awaitable<base::Result<RegisterResponse>> control_register(const ControlClient& client,
                                                           const RegisterNodeRequest& request) {
  PEMVO_CO_TRY(std::string json, write_register_request(request));
  PEMVO_CO_TRY(auto response, co_await post_json(client, "/machine/register", json));
  PEMVO_CO_TRY(auto body, co_await collect(response.body, kMaxCollectedBody));
  // The status is tested before `cut`, so a failure with a very long body still reports its status
  // and the start of its text.
  if (!success(response.status))
    co_return base::Error(fmt::format("註冊失敗（HTTP {}）：{}", status_text(response.status),
                                      base::lossy_utf8(text_of(body.bytes))));
  // Text that stops at the cap is incomplete JSON and must not reach the parser.
  if (body.cut) co_return base::Error("註冊回應過大");
  co_return read_register_response(text_of(body.bytes));
}

Awaitable<base::Result<MapStream>> control_map(const ControlClient& client, const MapPollRequest& request) {
  PEMVO_CO_TRY(std::string json, write_map_request(request));
  PEMVO_CO_TRY(auto response, co_await post_json(client, "/machine/map", json));
  // Only a failed answer is collected. A successful one can stay open for as long as the server
  // sends updates, so waiting for its end here would hold back the first message.
  if (!success(response.status)) {
    PEMVO_CO_TRY(auto body, co_await collect(response.body, kMaxCollectedBody));
    co_return base::Error(fmt::format("map 失敗（HTTP {}）：{}", status_text(response.status),
                                      base::lossy_utf8(text_of(body.bytes))));
  }
  MapStream out;
  out.body = std::move(response.body);
  co_return out;
}

PEMVO_GCC_CORO_UNINIT_WARNING_OFF
Awaitable<base::Result<std::optional<MapResponse>>> read_map_message(MapStream& stream) {
  using Out = base::Result<std::optional<MapResponse>>;
  for (;;) {
    // Decoding comes before reading because one chunk may hold several messages, and those left in
    // `pending` must be returned first. No message means that more bytes are needed.
    PEMVO_CO_TRY(auto message, decode_map_message(stream.pending));
    if (message) {
      // The bytes are removed before the keep-alive test; otherwise `continue` would decode the
      // same message forever.
      stream.pending.erase(stream.pending.begin(),
                           stream.pending.begin() + static_cast<std::ptrdiff_t>(message->consumed));
      if (message->response.keep_alive) continue;
      co_return Out(std::optional<MapResponse>(std::move(message->response)));
    }
    if (stream.ended) co_return Out(std::nullopt);
    PEMVO_CO_TRY(auto chunk, co_await stream.body.next());
    if (!chunk) {
      // Remembering the end lets later calls return nothing without asking the finished body
      // again.
      stream.ended = true;
      co_return Out(std::nullopt);
    }
    stream.pending.insert(stream.pending.end(), chunk->begin(), chunk->end());
  }
}
PEMVO_GCC_CORO_UNINIT_WARNING_ON

}  // namespace pemvo::control
