/*
 * Carries one API call to the management server over libcurl and turns the reply into JSON or a
 * failure text. A call enters through api_request, which builds the URL and the bearer header,
 * passes through http_post for the transfer, and ends in read_api_body, which decides between
 * result and error. Callers that need their own body or flags use http_post directly. No handle or
 * connection is kept between calls, so the process-wide libcurl setup is the only state that calls
 * on different threads share.
 */
#include "account/api.h"

#include <curl/curl.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "account/web_url.h"
#include "base/json_any.h"

namespace pemvo::account {
namespace {

// Requests start on several threads, and curl_global_init is not thread-safe in every libcurl
// build, so the first caller runs it and the others wait until it has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State the two libcurl callbacks share with http_post. It lives on that function's stack and is
// used only while curl_easy_perform runs, so it needs no lock.
struct Transfer {
  std::string body;
  bool keep_body = true;
  bool too_large = false;
  const base::CancelToken* stop = nullptr;
};

// libcurl may call this many times for one answer. Returning a count other than the one received
// makes it end the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The bytes are reported as consumed although they are dropped, since a smaller count would fail
  // the transfer.
  if (!t->keep_body) return n;
  // Checked before the append, so no more than the limit is ever held.
  if (t->body.size() + n > kMaxBody) {
    // The flag lets http_post tell this abort from other write errors and return the size text.
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this regularly during a transfer, also while no data arrives. A non-zero result
// aborts, which is how a cancelled token ends a request before its time limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop->is_cancelled() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Used only in the text for an answer that is not JSON. The views point at string literals, so
// they stay valid for the whole run; a status missing from the table, such as 299, gets the
// placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Parsing comes before the status test, so a 502 with an HTML page is reported as "HTTP 502 Bad
// Gateway" and not as a refusal. The size limit is applied here too, whatever source the body came
// from.
base::Result<nlohmann::json> read_api_body(long status, std::string_view body) {
  if (body.size() > kMaxBody) return base::Error(std::string(kBodyTooLarge));
  auto value = base::json::parse_any(body);
  if (!value) {
    return base::Error("伺服器未回傳 JSON（HTTP " + std::to_string(status) + " " +
                       std::string(reason_phrase(status)) + "）");
  }
  const nlohmann::json& v = *value;
  const bool has_error = v.is_object() && v.contains("error");
  // A 2xx status alone is not success: an object with an "error" member fails even with status
  // 200, and even when that member is null.
  if (status >= 200 && status <= 299 && !has_error) return std::move(value).value();
  // Only a string is shown as the server's own text. Another type of "error", or a non-2xx answer
  // without one, gives the general refusal.
  if (has_error && v["error"].is_string()) return base::Error(v["error"].get<std::string>());
  return base::Error(std::string(kRefused));
}

// Blocks the calling thread until the answer is there, the time limit passes or `stop` is
// cancelled. A status such as 404 is still a successful call unless fail_on_error is set; judging
// it is left to the caller.
base::Result<HttpAnswer> http_post(const HttpRequest& request, const ApiTiming& timing,
                                   const base::CancelToken& stop) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Error(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.keep_body = request.keep_body;
  t.stop = &stop;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    // curl_slist_append returns null on failure and leaves the old list intact, so `headers` still
    // owns it. On success it returns the head, usually the same pointer, so ownership is released
    // first; a plain reset would free the list just extended.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  if (request.bearer && !add_header("Authorization: Bearer " + *request.bearer)) {
    return base::Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  if (!request.json_body.empty() && !add_header("Content-Type: application/json")) {
    return base::Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies.
  if (!add_header("Expect:")) return base::Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl copies the URL but not the POST body or the header list, so `request` and `headers`
  // must live until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Requests run on worker threads, where signals for timeouts could disturb the rest of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so the token or password goes only to the address given. The 3xx
  // status comes back and read_api_body treats it as a failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.request_limit.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json_body.c_str());
  // The explicit size also covers an empty body, which is sent as a POST of length zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line on_progress would never run and
  // cancelling would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Makes a status of 400 or above an error from curl_easy_perform, for callers that do not look
  // at the status or body.
  if (request.fail_on_error) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  const CURLcode rc = curl_easy_perform(c);
  // Tested before `rc`, because the abort from on_body also shows up there as a plain write error.
  if (t.too_large) return base::Error(std::string(kBodyTooLarge));
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, so the generic text for the code stands
    // in when it is empty.
    return base::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  return answer;
}

// Sends a POST even for reads, with the query in the URL and no body. `base` has no trailing "/"
// and `path` begins with one, so the two join without a separator.
base::Result<nlohmann::json> api_request(const std::string& base, const std::string& token,
                                         std::string_view path, const QueryPairs& query,
                                         const ApiTiming& timing, const base::CancelToken& stop) {
  HttpRequest request;
  request.url = base + std::string(path);
  if (!query.empty()) request.url += "?" + form_urlencode_pairs(query);
  request.bearer = token;
  auto answer = http_post(request, timing, stop);
  if (!answer) return std::move(answer).error();
  return read_api_body(answer.value().status, answer.value().body);
}

}  // namespace pemvo::account
