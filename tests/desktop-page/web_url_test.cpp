/*
 * Checks how server addresses are judged, parsed and encoded. One table of addresses feeds two
 * tests: the first compares the verdict of check_web_url with the expected text, the second
 * compares what parse_url writes back with Node's URL class. A row added for one is therefore
 * tried by the other as well. The last test covers form encoding on its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/web_url.h"
#include "test_support/process.h"

using pemvo::account::check_web_url;
using pemvo::account::parse_url;

namespace {

struct Case {
  std::string input;
  std::string expect;  // base address, or "!incomplete" / "!refused"
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"http://127.1", "http://127.1"},
      {"http://0x7f.1:8080/", "http://0x7f.1:8080"},
      {"http://0177.0.0.1", "http://0177.0.0.1"},
      {"http://127.0.0.1.", "http://127.0.0.1."},
      {"HTTP://LOCALHOST/", "HTTP://LOCALHOST"},
      {"http://[0:0:0:0:0:0:0:1]:21114", "http://[0:0:0:0:0:0:0:1]:21114"},
      {"http://%6Cocalhost", "http://%6Cocalhost"},
      {"http://127.0.0.2", "!refused"},
      {"a.example:443", "!refused"},
      {"a.example", "!incomplete"},
      {"https://a.example/?", "!refused"},
      {"https://a.example/#", "!refused"},
      {"https://a.example//", "!refused"},
      {"https://a.example/x", "!refused"},
      {"https://user@a.example", "!refused"},
      {"https://user:pw@a.example", "!refused"},
      {"https://bücher.example", "https://bücher.example"},
      {"https://XN--bcher-kva.example", "https://XN--bcher-kva.example"},
      // A label longer than DNS allows, "xn--" inside it: only lowered.
      {"https://1hxn--" + std::string(60, 'a') + ".example",
       "https://1hxn--" + std::string(60, 'a') + ".example"},
      {"  https://A.Example/  ", "https://A.Example"},
      {"\u3000https://a.example:8443\u3000", "https://a.example:8443"},
      {"https://a.example/./", "https://a.example/."},
      {"https://a.example\\", "https://a.example\\"},
      {"https://a.example:99999", "!incomplete"},
      {"https://", "!incomplete"},
      {"https://[::1", "!incomplete"},
      {"https://a b.example", "!incomplete"},
      {"http://[::1]", "http://[::1]"},
      {"ftp://a.example", "!refused"},
      {"", "!incomplete"},
  };
  return c;
}

std::string check(const std::string& in) {
  auto r = check_web_url(in);
  if (r) return r.value();
  if (r.error().message() == pemvo::account::kUrlIncomplete) return "!incomplete";
  if (r.error().message() == pemvo::account::kUrlRefused) return "!refused";
  // An error with neither known text keeps its message behind "?", so it matches no row and shows
  // up in the failure output.
  return "?" + r.error().message();
}

}  // namespace

TEST(WebUrl, CheckTable) {
  for (const auto& c : cases()) {
    EXPECT_EQ(check(c.input), c.expect) << c.input;
  }
}

// Our parser and Node's URL (an independent WHATWG implementation) must
// write every case of the table back the same way, and fail on the same ones.
TEST(WebUrl, HrefMatchesNode) {
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& c : cases()) inputs.push_back(c.input);
  const std::string script =
      "const ins=JSON.parse(process.argv[1]);"
      "console.log(JSON.stringify(ins.map(s=>{try{return new URL(s).href}catch(e){return null}})))";
  // The script holds no single quote, so it can stand between two of them as it is; the JSON
  // argument may hold some and is quoted below.
  std::string cmd = "/usr/bin/node -e '" + script + "' -- ";
  std::string arg = inputs.dump();
  std::string quoted = "'";
  for (char ch : arg) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: a'b becomes 'a'\''b'.
    if (ch == '\'') quoted += "'\\''";
    else quoted += ch;
  }
  quoted += "'";
  int status = -1;
  const std::string out = pemvo::test_support::shell_output(cmd + quoted, &status);
  ASSERT_EQ(status, 0) << out;
  auto node = nlohmann::json::parse(out);
  ASSERT_EQ(node.size(), cases().size());
  for (size_t i = 0; i < cases().size(); ++i) {
    const std::string& in = cases()[i].input;
    if (in.starts_with("\u3000")) continue;  // URL() strips only C0 and space
    auto ours = parse_url(in);
    // Null means that Node threw on this input, so our parser must give no value either.
    if (node[i].is_null()) {
      EXPECT_FALSE(ours.has_value()) << in;
    } else {
      ASSERT_TRUE(ours.has_value()) << in;
      EXPECT_EQ(ours->href(), node[i].get<std::string>()) << in;
    }
  }
}

TEST(WebUrl, FormEncoding) {
  // A space becomes "+", the marks * - . _ stay, and ü is written as its two UTF-8 bytes, C3 BC.
  EXPECT_EQ(pemvo::account::form_urlencode("a b~*-._/&=ü"), "a+b%7E*-._%2F%26%3D%C3%BC");
  EXPECT_EQ(pemvo::account::form_urlencode_pairs({{"ab", "g 1&2"}, {"current", "1"}}),
            "ab=g+1%262&current=1");
  EXPECT_EQ(pemvo::account::form_urlencode_pairs({}), "");
}
