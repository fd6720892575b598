/*
 * Fetches the manifest and then the image over TLS, and turns the answer into an update outcome.
 * http_get opens a fresh connection for one GET and hands body bytes to a sink as they arrive:
 * manifest bytes gather in a string, image bytes are hashed and, when staging, written to disk.
 * check_for_update settles policy, hash and version from the manifest before it asks for the
 * image. The staged file reaches the outcome only after verify_update and its own finish have
 * passed.
 */
#include "update/fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <vector>

#include "base/ascii.h"
#include "base/async.h"
#include "net/tls_stream.h"
#include "tunnel/session.h"

namespace pemvo::update {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Status;
using base::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 65'536;

// The last ':' splits off the port, so "[::1]:443" gives 443. Reading into uint16_t refuses 65536,
// and the end-pointer test refuses "443x". A text without ':' is an error here, although
// server_host_name accepts it whole.
Result<uint16_t> server_port(std::string_view server) {
  const size_t colon = server.rfind(':');
  uint16_t port = 0;
  if (colon != std::string_view::npos) {
    const std::string_view text = server.substr(colon + 1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return port;
  }
  return Error("invalid socket address: " + std::string(server),
               std::make_error_code(std::errc::invalid_argument));
}

// Reads the response: the head is gathered until the blank line and checked
// at once, the body goes to the sink as it comes.
Task<Result<uint64_t>> read_response(net::TlsStream& tls, std::string path, uint64_t cap,
                                     const BodySink& sink) {
  std::vector<uint8_t> chunk(kChunk);
  std::string head;
  std::optional<ResponseHead> parsed;
  uint64_t total = 0;
  uint64_t body = 0;
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk.data(), chunk.size()), use_tuple);
    // A peer that closes without the TLS closing message gives stream_truncated, which counts as
    // an ordinary end here. A body cut short is then caught by check_content_length, provided the
    // head stated a length.
    const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (ec && !ended) co_return Error::from_code(ec);
    if (ended || n == 0) break;
    total += n;
    // Head and body count together: the manifest's limit is 1'048'576 + 65'536 = 1'114'112 bytes.
    // The test runs before the bytes are kept or passed on.
    if (total > cap + kHeadRoom) co_return Error("回應太大");
    std::span<const uint8_t> got(chunk.data(), n);
    if (!parsed) {
      const size_t had = head.size();
      head.append(reinterpret_cast<const char*>(got.data()), got.size());
      // The blank line may straddle two reads.
      const size_t end = head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
      // The head has a cap of its own: one that never ends costs no more.
      if (end == std::string::npos ? head.size() > kHeadRoom + 3 : end > kHeadRoom) {
        // Without a blank line the limit is three bytes higher, since those may be the start of
        // one that begins exactly at the cap.
        co_return Error("回應格式不對");
      }
      if (end == std::string::npos) continue;
      // The status is judged before the sink sees a byte, so the body of an error page never
      // reaches the manifest text or the image.
      PEMVO_CO_TRY(ResponseHead h, read_response_head(std::string_view(head).substr(0, end), path));
      parsed = h;
      // `had` bytes came from earlier reads, so this skips only the part of the head inside the
      // current chunk. With had = 100 and the blank line starting at 98, 98 + 4 - 100 = 2 bytes
      // are skipped.
      got = got.subspan(end + 4 - had);
    }
    if (!got.empty()) {
      body += got.size();
      PEMVO_CO_CHECK(sink(got));
    }
  }
  if (!parsed) co_return Error("回應格式不對");
  PEMVO_CO_CHECK(check_content_length(*parsed, body));
  co_return body;
}

}  // namespace

Task<Result<uint64_t>> http_get(UpdateServer server, std::string path, uint64_t cap, BodySink sink,
                                FetchTiming timing) {
  // `sni` replaces the name for both TLS and the Host header; the connection itself still goes to
  // the host in `server.server`.
  const std::string name_text = server.sni.empty() ? server_host_name(server.server) : server.sni;
  PEMVO_CO_TRY(uint16_t port, server_port(server.server));
  std::vector<std::string> alpn{"http/1.1"};
  PEMVO_CO_TRY(auto config, net::tls_client_config(server.insecure, std::move(alpn)));
  PEMVO_CO_TRY(net::ServerName name, net::ServerName::parse(name_text));
  net::TlsConnectOptions options;
  options.connect_limit = timing.connect;
  options.handshake_limit = timing.tls_handshake;
  std::string host = server_host_name(server.server);
  PEMVO_CO_TRY(net::TlsStream tls, co_await net::tls_connect(std::move(host), port, name, *config, options));
  const std::string request = http_get_request(path, name_text, tunnel::kAgentVersion);
  auto [wec, written] = co_await asio::async_write(tls, asio::buffer(request), use_tuple);
  if (wec) co_return Error::from_code(wec);
  // The reader holds references to `tls` and `sink`, which live in this frame until the await is
  // over. timing.read limits the whole response, not a single read.
  auto reading = read_response(tls, path, cap, sink);
  auto result = co_await base::with_timeout(timing.read, std::move(reading));
  if (!result) co_return Error("下載逾時");
  co_return std::move(*result);
}

Task<Result<UpdateOutcome>> check_for_update(UpdateServer server, CurrentBuild build,
                                             std::optional<ReleaseKey> key,
                                             std::optional<std::filesystem::path> stage_beside,
                                             FetchTiming timing) {
  std::string manifest_body;
  BodySink to_text = [&manifest_body](std::span<const uint8_t> b) {
    manifest_body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::ok_status();
  };
  std::string manifest_path(kManifestPath);
  PEMVO_CO_CHECK(co_await http_get(server, manifest_path, kManifestCap, std::move(to_text), timing));
  PEMVO_CO_TRY(Manifest manifest, parse_manifest(manifest_body));
  UpdateOutcome out;
  if (!manifest.auto_update) {
    out.kind = UpdateOutcome::Kind::Declined;
    out.reason = std::string(kServerDeclined);
    co_return out;
  }
  auto entry = manifest.files.find(build.target);
  if (entry == manifest.files.end()) co_return out;
  const std::string& listed = entry->second.sha256;
  // An equal digest means this very build is already running, whatever its version text says.
  const bool same = base::equal_ignoring_ascii_case(listed, build.sha256);
  if (same || !is_newer_version(manifest.version, build.version)) co_return out;
  // The digest comes over the same insecure connection as the image, so without a release key
  // nothing independent would vouch for the file.
  if (server.insecure && !key) {
    out.kind = UpdateOutcome::Kind::Declined;
    out.reason = std::string(kInsecureDeclined);
    co_return out;
  }
  // Without `stage_beside` the image is still downloaded and verified, but only hashed. With it,
  // the file is created before the download, so a folder that cannot be written fails before any
  // transfer.
  std::unique_ptr<StagedImage> staged;
  if (stage_beside) {
    PEMVO_CO_TRY(auto s, StagedImage::create(*stage_beside));
    staged = std::move(s);
  }
  auto sha = std::make_shared<Sha256>();
  // The sink moves into http_get while the digest is finished here, hence the shared hash. The raw
  // file pointer stays valid because `staged` outlives the awaited call.
  BodySink to_image = [sha, file = staged.get()](std::span<const uint8_t> b) -> Status {
    sha->update(b);
    if (file) return file->write(b);
    return base::ok_status();
  };
  std::string image_path = "/dl/agent/" + build.target;
  PEMVO_CO_TRY(uint64_t length, co_await http_get(server, image_path, kImageCap, std::move(to_image), timing));
  PEMVO_CO_CHECK(verify_update(length, sha->finish(), entry->second, key));
  if (staged) PEMVO_CO_CHECK(staged->finish());
  out.kind = UpdateOutcome::Kind::Available;
  out.version = manifest.version;
  out.image = std::move(staged);
  co_return out;
}

}  // namespace pemvo::update
