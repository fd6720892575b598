// The control messages byte for byte: what the agent writes, how it reads
// the server's lines (with the reader's exact texts), and the diagnostic
// text of a message.
#include "tunnel/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemvo::tunnel {
namespace {

// Starts from an empty buffer, so the result is this one message. The expected strings stop at the
// closing bracket: write_agent_msg adds no line feed, and whoever sends the message as a line has
// to supply it.
std::string written(const AgentMsg& m) {
  std::string out;
  write_agent_msg(m, out);
  return out;
}

// Key order is part of the check, with the tag `t` first. A change in field order would fail here
// even though the JSON means the same.
TEST(AgentMsgText, ExactBytes) {
  // With `caps` empty the key is left out altogether rather than written as an empty array.
  Hello hello{.version = 1, .token = "tk", .name = "pc", .agent_version = "0.1.0",
              .connector = "0011223344556677", .caps = {}};
  EXPECT_EQ(written(hello),
            R"({"t":"hello","version":1,"token":"tk","name":"pc","agent_version":"0.1.0",)"
            R"("connector":"0011223344556677"})");
  hello.caps = {"update"};
  EXPECT_EQ(written(hello),
            R"({"t":"hello","version":1,"token":"tk","name":"pc","agent_version":"0.1.0",)"
            R"("connector":"0011223344556677","caps":["update"]})");
  EXPECT_EQ(written(Ping{1700000000}), R"({"t":"ping","ts":1700000000})");
  EXPECT_EQ(written(Pong{-42}), R"({"t":"pong","ts":-42})");
  EXPECT_EQ(written(OpenFailed{"u1", "db:53 不在 agent 的允許清單"}),
            R"({"t":"open_failed","uuid":"u1","reason":"db:53 不在 agent 的允許清單"})");
  // Control bytes escaped (so one message stays one line); '/', DEL and
  // non-ASCII written as they are.
  EXPECT_EQ(written(OpenFailed{"a/b", std::string("q\"\\\b\t\n\f\r\x01\x7f", 10)}),
            "{\"t\":\"open_failed\",\"uuid\":\"a/b\",\"reason\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\"}");
}

// Shared by the accepted and the refused tables. Refused cases hold the bare error text, without
// the prefix that parsed() puts before it.
struct ParseCase {
  std::string line;
  std::string expected;  // debug text of the message, or the error text
};

// Folds both outcomes into one string so that a table can compare them directly. The "error: "
// prefix keeps a refusal from being mistaken for the debug text of a message.
std::string parsed(const std::string& line) {
  auto m = parse_server_msg(line);
  return m.ok() ? debug_text(*m) : "error: " + m.error().message();
}

// A message is either an object with its tag at any position or an array with the tag first and
// the fields in fixed order. Surrounding whitespace is accepted, so a line may be passed with its
// line feed still on it. Unknown keys are skipped whatever they hold, even when repeated, as `a`
// is in the update case.
TEST(ServerMsgParse, AcceptedForms) {
  // Absent fields show which ones have defaults: `local`, `mode` and `route` of an open order, and
  // `id`, `path` and `origin` of a rule. For the optional `public` and `error`, null and absence
  // both read as None, while an empty string stays Some("").
  const std::vector<ParseCase> cases = {
      {"{\"ts\":5,\"t\":\"ping\"}\n", "Ping { ts: 5 }"},
      {"  {\"t\":\"pong\",\"ts\":-9223372036854775808}\r\n", "Pong { ts: -9223372036854775808 }"},
      {R"({"t":"update","a":[{"b":null}],"a":1,"x":"y"})", "Update"},
      {R"(["update"])", "Update"},
      {R"({"t":"open","uuid":"u","proxy":"p","visitor":"v"})",
       R"(Open { uuid: "u", proxy: "p", visitor: "v", local: "", mode: "", route: 0 })"},
      {R"(["open","u","p","v","db:1","udp",-3])",
       R"(Open { uuid: "u", proxy: "p", visitor: "v", local: "db:1", mode: "udp", route: -3 })"},
      {R"({"t":"reject","reason":"壞 \"token\"\n"})", R"(Reject { reason: "壞 \"token\"\n" })"},
      {R"({"t":"hello_ok","agent_id":-1,"relay_host":"","relay_port":65535,"relay_key":"k",)"
       R"("results":[{"name":"a","ok":true,"public":""},{"name":"b","ok":false,"error":null}]})",
       R"(HelloOk { agent_id: -1, relay_host: "", relay_port: 65535, relay_key: "k", results: [)"
       R"(ProxyResult { name: "a", ok: true, error: None, public: Some("") }, )"
       R"(ProxyResult { name: "b", ok: false, error: None, public: None }] })"},
      {R"({"t":"routes","http":[]})", "Routes { http: [] }"},
      // Options count only under `origin`; an array form rule takes defaults.
      {R"({"t":"routes","http":[{"name":"w","service":"s","origin_https":true},)"
       R"([7,"web","/","127.0.0.1:80"],{"id":-5,"name":"x","service":"y",)"
       R"("origin":{"origin_https":true,"no_tls_verify":true,"host_header":"h",)"
       R"("origin_server_name":"n","extra":[1]}}]})",
       R"(Routes { http: [HttpRule { id: 0, name: "w", path: "", service: "s", origin: )"
       R"(RouteOptions { origin_https: false, no_tls_verify: false, host_header: "", )"
       R"(origin_server_name: "" } }, HttpRule { id: 7, name: "web", path: "/", service: )"
       R"("127.0.0.1:80", origin: RouteOptions { origin_https: false, no_tls_verify: false, )"
       R"(host_header: "", origin_server_name: "" } }, HttpRule { id: -5, name: "x", path: "", )"
       R"(service: "y", origin: RouteOptions { origin_https: true, no_tls_verify: true, )"
       R"(host_header: "h", origin_server_name: "n" } }] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.expected) << c.line;
}

// Columns count the bytes read up to the fault. In {"t":"Ping","ts":1} the tag's value ends at
// byte 11, so the unknown variant is reported there, and a line feed moves on to the next line at
// column 0. A field with a default may be absent but not null: an open order without `route` reads
// as 0, one with null is refused.
TEST(ServerMsgParse, RefusedWithTheReadersText) {
  // The length in a too-short array's error is the position of the first required element that is
  // missing, not the number given. [7,"web"] has two elements, but `path` at index 2 takes its
  // default and `service` at index 3 can't, hence "invalid length 3". A too-long array reports its
  // real count. For a message both leave out the tag, so ["ping",1,2] has length 2.
  const std::vector<ParseCase> cases = {
      // Faults of the text and the tag carry a position...
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: unit value, expected internally tagged enum ServerMsg at line 1 column 4"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum ServerMsg at line 1 column 6"},
      {R"({"ts":1})", "missing field `t` at line 1 column 8"},
      {"[]", "missing field `t` at line 1 column 2"},
      {R"({"t":"ping","t":"ping","ts":1})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"({"t":"Ping","ts":1})",
       "unknown variant `Ping`, expected one of `hello_ok`, `reject`, `open`, `routes`, `update`, "
       "`ping`, `pong` at line 1 column 11"},
      {R"({"t":"ping","ts":1} {"t":"ping","ts":2})", "trailing characters at line 1 column 21"},
      {R"({"t":"ping","ts":1)", "EOF while parsing an object at line 1 column 18"},
      // ...faults of the fields do not.
      {R"({"t":"pong"})", "missing field `ts`"},
      {R"({"t":"ping","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"({"t":"ping","ts":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"t":"ping","ts":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"t":"ping","ts":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"t":"ping","ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"open","uuid":"u","proxy":"p","visitor":"v","route":null})",
       "invalid type: unit value, expected i64"},
      {R"({"t":"open","uuid":"u","proxy":"p","visitor":"v","local":null})",
       "invalid type: unit value, expected a string"},
      {R"({"t":"hello_ok","agent_id":1,"relay_host":"","relay_port":65536,"relay_key":"","results":[]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"t":"hello_ok","agent_id":1,"relay_host":"","relay_port":-1,"relay_key":"","results":[]})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"t":"routes","http":{}})", "invalid type: map, expected a sequence"},
      {R"(["ping"])", "invalid length 0, expected struct variant ServerMsg::Ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["update",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["hello_ok",1,"h"])",
       "invalid length 2, expected struct variant ServerMsg::HelloOk with 5 elements"},
      {R"(["open","u"])", "invalid length 1, expected struct variant ServerMsg::Open with 6 elements"},
      {R"(["open","u","p","v","l","m",1,2])", "invalid length 7, expected 6 elements in sequence"},
      // Records: one bad element refuses the whole message.
      {R"({"t":"routes","http":[{"name":"w"}]})", "missing field `service`"},
      {R"({"t":"routes","http":[{"name":"w","Service":"s"}]})", "missing field `service`"},
      {R"({"t":"routes","http":[{"service":"s"}]})", "missing field `name`"},
      {R"({"t":"routes","http":[{"name":"a","name":"b","service":"s"}]})", "duplicate field `name`"},
      {R"({"t":"routes","http":[{"id":5.0,"name":"a","service":"s"}]})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"t":"routes","http":[{"id":"5","name":"a","service":"s"}]})",
       "invalid type: string \"5\", expected i64"},
      {R"({"t":"routes","http":[{"id":null,"name":"a","service":"s"}]})",
       "invalid type: unit value, expected i64"},
      {R"({"t":"routes","http":[{"id":9223372036854775808,"name":"a","service":"s"}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"routes","http":[{"name":"a","path":null,"service":"s"}]})",
       "invalid type: unit value, expected a string"},
      {R"({"t":"routes","http":[[7]]})", "invalid length 1, expected struct HttpRule with 5 elements"},
      {R"({"t":"routes","http":[[7,"web"]]})",
       "invalid length 3, expected struct HttpRule with 5 elements"},
      {R"({"t":"routes","http":[[7,"w","/","s",{},1]]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"t":"routes","http":[5]})", "invalid type: integer `5`, expected struct HttpRule"},
      {R"({"t":"routes","http":[{"name":"a","service":"s","origin":{"origin_https":1}}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"hello_ok","agent_id":1,"relay_host":"","relay_port":1,"relay_key":"",)"
       R"("results":[{"name":"a"}]})",
       "missing field `ok`"},
      {R"({"t":"hello_ok","agent_id":1,"relay_host":"","relay_port":1,"relay_key":"",)"
       R"("results":[{"name":"a","ok":1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"hello_ok","agent_id":1,"relay_host":"","relay_port":1,"relay_key":"",)"
       R"("results":[{"name":"a","ok":true,"public":5}]})",
       "invalid type: integer `5`, expected a string"},
  };
  // The prefix is added here, so a line that parses by mistake fails the comparison with its debug
  // text.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), "error: " + c.expected) << c.line;
}

// The limit also holds inside a value that is going to be ignored: `x` is no field of an update,
// yet its depth decides whether the message is accepted.
TEST(ServerMsgParse, NestingStopsAt127Levels) {
  // The message's own object is the first level.
  const auto with_depth = [](size_t inner) {
    // `inner` nested arrays inside the object make inner + 1 levels in all.
    return R"({"t":"update","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  // 126 arrays plus the object are exactly 127 levels, the deepest accepted form.
  EXPECT_EQ(parsed(with_depth(126)), "Update");
  // The text before the arrays is 18 bytes long, so column 145 = 18 + 127 is the last opening
  // bracket. Parsing stops there, before any closing bracket is read.
  EXPECT_EQ(parsed(with_depth(127)), "error: recursion limit exceeded at line 1 column 145");
}

// An absent message prints as None, and a present one as its usual debug text wrapped in Some( ).
TEST(ServerMsgDebugText, OptionalForm) {
  EXPECT_EQ(debug_text(std::optional<ServerMsg>()), "None");
  EXPECT_EQ(debug_text(std::optional<ServerMsg>(Ping{5})), "Some(Ping { ts: 5 })");
}

}  // namespace
}  // namespace pemvo::tunnel
