// The self-update's network side: one HTTP/1.1 GET over TLS per file, and
// the decision that turns the manifest into an outcome, downloading and
// checking the image as it arrives (it is never held whole in memory).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "update/update.h"
#include "update/install.h"

namespace pemvo::update {

// The server and TLS settings of the agent's configuration.
struct UpdateServer {
  std::string server;  // "host:port"
  std::string sni;     // empty: the host of `server`
  bool insecure = false;
};

struct FetchTiming {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect = std::chrono::seconds(10);
  Duration tls_handshake = std::chrono::seconds(10);
  // The whole reading, from the end of the request to the end of the body.
  Duration read = std::chrono::seconds(300);
};

// Receives the body as it arrives; an error stops the download.
using BodySink = std::function<base::Status(std::span<const uint8_t> bytes)>;

// GETs `path` from the server and hands the body to `sink`; returns the
// body's length. Errors: the connection's and the TLS library's own, "下載逾時",
// "回應太大" (more than `cap` + 64 KiB of response), "回應格式不對" (also for a
// head longer than 64 KiB),
// "{path}：{status line}", "下載不完整（{got} / {stated} bytes）". A server that
// closes without close_notify after a complete response is accepted.
boost::asio::awaitable<base::Result<uint64_t>> http_get(UpdateServer server, std::string path,
                                                        uint64_t cap, BodySink sink,
                                                        FetchTiming timing = {});

struct UpdateOutcome {
  enum class Kind { UpToDate, Declined, Available };
  Kind kind = Kind::UpToDate;
  std::string reason;   // Declined
  std::string version;  // Available: the manifest's text as it is
  // Available, when the caller asked for the image to be kept: the checked
  // image, staged beside the executable.
  std::unique_ptr<StagedImage> image;
};

inline constexpr std::string_view kServerDeclined = "伺服器關閉了 agent 自動更新";
inline constexpr std::string_view kInsecureDeclined =
    "不驗伺服器憑證（insecure）又沒有內建發行簽章公鑰：不自動更新";

// The decision: manifest, the server's consent, the entry for this build,
// same digest or no newer version, the insecure rule, then the download
// checked by verify_update. With `stage_beside` the image is written to a
// staged file beside that executable; without it the image is only hashed.
boost::asio::awaitable<base::Result<UpdateOutcome>> check_for_update(
    UpdateServer server, CurrentBuild build, std::optional<ReleaseKey> key,
    std::optional<std::filesystem::path> stage_beside, FetchTiming timing = {});

}  // namespace pemvo::update
