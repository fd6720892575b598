// A WebDriver client over the driver's HTTP/JSON protocol, for driving
// pemvo-desktop's page through WebKitWebDriver in tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pemvo::desktop_e2e {

using Json = nlohmann::json;

class WebDriver {
 public:
  struct Launch {
    std::string driver = "/usr/bin/WebKitWebDriver";
    std::string binary;              // the program the driver starts
    std::vector<std::string> args;   // its arguments
    std::vector<std::string> env;    // the driver's (and so the program's) environment
    std::string log;                 // where the driver's output goes
  };

  // Starts the driver on a free loopback port and opens one session.
  static base::Result<std::unique_ptr<WebDriver>> start(const Launch& launch);
  // Ends the session and the driver.
  ~WebDriver();
  // The driver's process; the program it started is its child.
  pid_t pid() const { return pid_; }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Runs `body` as a function body in the page; its return value.
  base::Result<Json> execute(const std::string& body, const Json& args = Json::array());
  // Runs `body` with a callback as its last argument; what it is called with.
  base::Result<Json> execute_async(const std::string& body, const Json& args = Json::array());

  // The element reference of the first match of a CSS selector.
  base::Result<std::string> find(const std::string& css);
  base::Status click(const std::string& element);

  // The open alert, confirm or prompt.
  base::Result<std::string> alert_text();
  base::Status alert_send(const std::string& text);
  base::Status alert_accept();
  base::Status alert_dismiss();

  // Sets the limit for asynchronous scripts.
  base::Status set_script_timeout(std::chrono::milliseconds limit);

  // One command: its "value", or the driver's error and message.
  base::Result<Json> call(const std::string& method, const std::string& path, const Json& body = nullptr);

 private:
  WebDriver() = default;
  static base::Result<std::unique_ptr<WebDriver>> start_once(const Launch& launch, bool& port_taken);
  void end_group();
  // `give_up`, when given, is asked while the answer is awaited.
  base::Result<Json> request(const std::string& method, const std::string& path, const Json* body,
                             const std::function<bool()>& give_up = {});

  pid_t pid_ = -1;
  std::string base_;        // http://127.0.0.1:port
  std::string session_;     // the session's id
};

}  // namespace pemvo::desktop_e2e
