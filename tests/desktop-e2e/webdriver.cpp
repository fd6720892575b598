#include "webdriver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on now; the driver binds it a moment later.
base::Result<int> free_port() {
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

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<std::unique_ptr<WebDriver>> WebDriver::start(const Launch& launch) {
  std::unique_ptr<WebDriver> self(new WebDriver());
  auto port = free_port();
  if (!port.ok()) return std::move(port).error();
  self->base_ = "http://127.0.0.1:" + std::to_string(*port);

  std::vector<std::string> argv = {launch.driver, "--host=127.0.0.1", "--port=" + std::to_string(*port)};
  self->pid_ = ::fork();
  if (self->pid_ < 0) return base::Error("fork failed");
  if (self->pid_ == 0) {
    const int fd = ::open(launch.log.empty() ? "/dev/null" : launch.log.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : launch.env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }

  // The driver answers /status once it listens.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto status = self->request("GET", "/status", nullptr);
    if (status.ok()) break;
    int st = 0;
    if (::waitpid(self->pid_, &st, WNOHANG) == self->pid_) {
      self->pid_ = -1;
      return base::Error("the WebDriver server ended before it listened");
    }
    if (std::chrono::steady_clock::now() > deadline) return base::Error("the WebDriver server never listened");
    std::this_thread::sleep_for(20ms);
  }

  Json options = {{"binary", launch.binary}, {"args", launch.args}};
  Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto created = self->request("POST", "/session", &caps);
  if (!created.ok()) return base::Error("new session: " + created.error().message());
  self->session_ = (*created).value("sessionId", "");
  if (self->session_.empty()) return base::Error("new session: no session id in " + created->dump());
  return self;
}

WebDriver::~WebDriver() {
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

base::Result<Json> WebDriver::request(const std::string& method, const std::string& path, const Json* body) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Error("curl_easy_init failed");
  const std::string url = base_ + path;
  std::string sent = body ? body->dump() : std::string();
  std::string got;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Error(method + " " + path + ": " + curl_easy_strerror(rc));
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
