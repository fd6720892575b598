// The management web API client: one libcurl easy handle per request, no
// connection kept, answers turned into a JSON value or one text for the page.
//
// Every call here blocks its thread for up to the request limit: run it on a
// thread of its own (account/async.h), never on a run-time thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/result.h"

namespace pemvo::account {

struct ApiTiming {
  // The whole exchange, from connecting to the end of the body.
  std::chrono::milliseconds request_limit{20'000};
};

inline constexpr size_t kMaxBody = 4'194'304;
inline constexpr std::string_view kBodyTooLarge = "伺服器回應過大";
inline constexpr std::string_view kRefused = "伺服器拒絕此操作";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The standard reason phrase of an HTTP status, "<unknown status code>"
// for a code without one.
std::string_view reason_phrase(long status);

// What the body read says: the value for a 2xx answer without an "error"
// member, else the refusal, oversize or no-JSON text.
base::Result<nlohmann::json> read_api_body(long status, std::string_view body);

struct HttpRequest {
  std::string url;
  std::optional<std::string> bearer;  // none: no Authorization header
  std::string json_body;     // empty: no body
  bool fail_on_error = false;  // 4xx/5xx become libcurl's own error
  bool keep_body = true;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Sends one POST with a fresh handle. Errors: libcurl's text, or
// kBodyTooLarge when the body passed kMaxBody. `stop` aborts the transfer.
base::Result<HttpAnswer> http_post(const HttpRequest& request, const ApiTiming& timing,
                                   const base::CancelToken& stop);

// POST base+path (+"?"+form-encoded pairs) with the bearer token; the answer
// through read_api_body.
base::Result<nlohmann::json> api_request(const std::string& base, const std::string& token,
                                         std::string_view path, const QueryPairs& query,
                                         const ApiTiming& timing, const base::CancelToken& stop);

}  // namespace pemvo::account
