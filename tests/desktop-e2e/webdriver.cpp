/*
 * Launches a WebDriver server as a child process on a loopback port, opens one session on it, and
 * turns each call into one HTTP request whose JSON answer is unwrapped to its "value" or to an
 * error. start() repeats start_once() when a port seems to have been taken; start_once() forks,
 * polls /status, then posts the new session. After that the public methods go through call(),
 * which adds the session prefix, and request(), which does the libcurl work. pid_, base_ and
 * session_ are filled in that order, and the destructor and end_group() read pid_ to know whether
 * a child is left to end.
 */
#include "webdriver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on now; the driver binds it a moment later.
base::Result<int> free_port() {
  // The address below keeps port 0, so bind() lets the kernel choose a port and getsockname()
  // reads back which one. Nothing connects to the socket, so the port can be bound again as soon
  // as it is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) return base::Error("no free loopback port");
  return static_cast<int>(ntohs(a.sin_port));
}

// libcurl may deliver one answer in several pieces, so each is appended. Returning any other count
// than size * n would make the transfer fail as a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A non-zero return makes libcurl abort the transfer, and request() then reports it like any other
// failed transfer.
int ask_give_up(void* give_up, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(give_up))() ? 1 : 0;
}

// What the program logs when its inspector server cannot bind its port.
constexpr std::string_view kInspectorBindFailed = "Failed to start remote inspector server";

// A log that does not exist yet counts as 0 bytes, so reading later starts at its beginning.
uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Gives an empty string when the file cannot be opened, which the search for the bind message
// takes as "not found".
std::string read_from(const std::string& path, uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a process of the group is still running (not yet a zombie).
bool group_alive(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The name in parentheses may itself hold spaces and parentheses, so the fields are counted
    // from the last ')'. From "812 (a) b) S 1 800 ..." the rest is " S 1 800 ...": state S, parent
    // 1, group 800.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

// The driver's port, and the program's inspector port that the driver picks
// the same way, are free when probed but another process may bind them
// before they are listened on: the driver then ends, or the program never
// reaches it and the new session waits for ever. Such a launch is made again.
base::Result<std::unique_ptr<WebDriver>> WebDriver::start(const Launch& launch) {
  // Three launches at most. Another failure than a taken port returns at once, and the third
  // result is returned whatever it is.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool port_taken = false;
    auto started = start_once(launch, port_taken);
    if (started.ok() || !port_taken || attempt == kAttempts) return started;
  }
}

base::Result<std::unique_ptr<WebDriver>> WebDriver::start_once(const Launch& launch, bool& port_taken) {
  std::unique_ptr<WebDriver> self(new WebDriver());
  auto port = free_port();
  if (!port.ok()) return std::move(port).error();
  self->base_ = "http://127.0.0.1:" + std::to_string(*port);
  const std::string log = launch.log.empty() ? "/dev/null" : launch.log;
  // The log is opened for appending, so it may still hold the bind message of an earlier attempt.
  // Only what is written past this offset speaks about this launch.
  const uintmax_t log_start = file_size(log);

  std::vector<std::string> argv = {launch.driver, "--host=127.0.0.1", "--port=" + std::to_string(*port)};
  // Parent and child both call setpgid for the child, so the group exists whichever of them runs
  // first, before end_group() could signal it.
  self->pid_ = ::fork();
  if (self->pid_ < 0) return base::Error("fork failed");
  if (self->pid_ == 0) {
    // A group of its own, so that a failed launch ends with the program the
    // driver started.
    ::setpgid(0, 0);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // execve takes null-terminated arrays of pointers. The strings stay owned by argv and
    // launch.env. The child gets launch.env as its whole environment, nothing inherited, and the
    // driver needs a full path because PATH is not searched.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : launch.env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::setpgid(self->pid_, self->pid_);

  // The driver answers /status once it listens.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A refused connection is an ordinary error here and leads to another try after 20 ms. Each
  // round also looks whether the child has ended, so a dead driver is noticed without waiting out
  // the 30 seconds.
  for (;;) {
    auto status = self->request("GET", "/status", nullptr);
    if (status.ok()) break;
    int st = 0;
    if (::waitpid(self->pid_, &st, WNOHANG) == self->pid_) {
      // waitpid has reaped the child, so its number may be reused. Clearing it keeps the
      // destructor from signalling a stranger.
      self->pid_ = -1;
      port_taken = true;
      return base::Error("the WebDriver server ended before it listened");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      self->end_group();
      return base::Error("the WebDriver server never listened");
    }
    std::this_thread::sleep_for(20ms);
  }

  Json options = {{"binary", launch.binary}, {"args", launch.args}};
  Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto inspector_failed = [&] { return read_from(log, log_start).find(kInspectorBindFailed) != std::string::npos; };
  // The driver holds this answer back until the program has reached it. Without the log check a
  // program that could not bind its inspector port would keep the request waiting until the
  // timeout in request().
  auto created = self->request("POST", "/session", &caps, inspector_failed);
  if (!created.ok()) {
    // The log is read once more because the request can also fail for other reasons, and only the
    // bind message makes start() try again. With no log given, /dev/null reads as empty and such a
    // failure is not repeated.
    port_taken = inspector_failed();
    self->end_group();
    return base::Error("new session: " + created.error().message());
  }
  self->session_ = (*created).value("sessionId", "");
  // Returning here destroys self, and its destructor ends the driver.
  if (self->session_.empty()) return base::Error("new session: no session id in " + created->dump());
  return self;
}

// Kills the driver and what it started, and waits until none of them holds
// anything (a lock, a display connection) a next launch needs.
void WebDriver::end_group() {
  if (pid_ <= 0) return;
  // The child leads its group, so its process id is also the group's id. It is kept because pid_
  // is cleared before the wait below.
  const pid_t group = pid_;
  ::kill(-group, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // waitpid covers just the driver. The program is not a child of this process, so its end is
  // watched through /proc, for 10 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (group_alive(group) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

// The session is deleted while the driver still listens, and only then is the driver stopped and
// reaped. After a failed launch session_ is empty and, once end_group() has run, pid_ is -1, so
// both steps are skipped.
WebDriver::~WebDriver() {
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

base::Result<Json> WebDriver::request(const std::string& method, const std::string& path, const Json* body,
                                     const std::function<bool()>& give_up) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Error("curl_easy_init failed");
  const std::string url = base_ + path;
  // CURLOPT_POSTFIELDS keeps a pointer and makes no copy, so this string has to live until the
  // transfer is done.
  std::string sent = body ? body->dump() : std::string();
  std::string got;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Ignores proxy settings from the environment, so that loopback requests go straight to the
  // driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  if (give_up) {
    // Asked about once a second while the answer is awaited.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ask_give_up);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &give_up);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Error(method + " " + path + ": " + curl_easy_strerror(rc));
  // Parsing without exceptions: bad input gives a discarded value, which becomes an error quoting
  // at most 200 bytes of the answer.
  Json answer = Json::parse(got, nullptr, false);
  if (answer.is_discarded()) return base::Error(method + " " + path + ": not JSON: " + got.substr(0, 200));
  Json value = answer.contains("value") ? answer["value"] : Json();
  if (status != 200) {
    std::string why = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : got;
    return base::Error(method + " " + path + ": " + why);
  }
  return value;
}

base::Result<Json> WebDriver::call(const std::string& method, const std::string& path, const Json& body) {
  const std::string full = "/session/" + session_ + path;
  // The protocol wants a JSON object in every POST, so a call without a body sends {}. For other
  // methods the body is not sent.
  if (method == "POST") {
    const Json sent = body.is_null() ? Json::object() : body;
    return request(method, full, &sent);
  }
  return request(method, full, nullptr);
}

base::Result<Json> WebDriver::execute(const std::string& body, const Json& args) {
  return call("POST", "/execute/sync", {{"script", body}, {"args", args}});
}

base::Result<Json> WebDriver::execute_async(const std::string& body, const Json& args) {
  return call("POST", "/execute/async", {{"script", body}, {"args", args}});
}

base::Result<std::string> WebDriver::find(const std::string& css) {
  auto found = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!found.ok()) return std::move(found).error();
  // The driver answers with an object of one entry whose key is a fixed identifier of the
  // protocol. The first value is the reference, so the key need not be spelled out.
  for (auto& [key, value] : found->items()) return value.get<std::string>();
  return base::Error("no element reference for " + css);
}

base::Status WebDriver::click(const std::string& element) {
  auto r = call("POST", "/element/" + element + "/click");
  if (!r.ok()) return std::move(r).error();
  return {};
}

base::Result<std::string> WebDriver::alert_text() {
  auto r = call("GET", "/alert/text");
  if (!r.ok()) return std::move(r).error();
  // An answer that is not a string, such as null, reads as empty text and not as an error.
  return r->is_string() ? r->get<std::string>() : std::string();
}

base::Status WebDriver::alert_send(const std::string& text) {
  auto r = call("POST", "/alert/text", {{"text", text}});
  if (!r.ok()) return std::move(r).error();
  return {};
}

base::Status WebDriver::alert_accept() {
  auto r = call("POST", "/alert/accept");
  if (!r.ok()) return std::move(r).error();
  return {};
}

base::Status WebDriver::alert_dismiss() {
  auto r = call("POST", "/alert/dismiss");
  if (!r.ok()) return std::move(r).error();
  return {};
}

base::Status WebDriver::set_script_timeout(std::chrono::milliseconds limit) {
  auto r = call("POST", "/timeouts", {{"script", limit.count()}});
  if (!r.ok()) return std::move(r).error();
  return {};
}

}  // namespace pemvo::desktop_e2e
