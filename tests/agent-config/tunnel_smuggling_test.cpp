// Requests a hostile visitor could use to make the ingress and a web origin
// read different requests out of one stream, sent through
// `pemvo-agent tunnel run`, the stand-in tunnel server and relay, to an
// origin that records every request it parses with its bytes
// (tests/fixtures/tunnel/recording_origin.py). Every row either gets the
// agent's own refusal, or reaches the origin as exactly the requests the
// visitor framed, bodies unchanged and rewritten by the agent; after each
// row a new visitor gets its own answer, on the pooled origin connection
// the row used.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <regex>

#include "child_process.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"

namespace pemvo::agent {
namespace smuggling {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::FixtureProcess;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// The path ends in a slash, so a script name such as "h2_client.py" is joined on directly.
const std::string kFixtures = std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/";
// The same number goes into the rule sent to the agent, into both publish orders and into the
// x-pemvo-route field of an HTTP/2 request. Change it only here, so that the three keep naming one
// rule.
constexpr int64_t kRoute = 7;

// A request as the origin must see it.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string host = "a";
};

// The outcome picks the checks in check_row. HTTP/1.1 rows use the first three values, and HTTP/2
// rows use forwarded or reset.
enum class Outcome {
  forwarded,         // the origin gets `reaches`; each is answered 200
  ambiguous_length,  // the agent's 400 for a body length read more than one way
  malformed,         // the agent's 400 for a head it does not read
  reset,             // HTTP/2: the stream is reset with PROTOCOL_ERROR
};

// A row is either HTTP/1.1 or HTTP/2, and check_row tells them apart by whether `h2` is null.
// Whichever kind it is, the unused one of `h1` and `h2` stays empty or null.
struct Row {
  std::string name;
  std::string h1;  // what an HTTP/1.1 visitor writes, all at once
  Json h2;         // or the fields and DATA frames of an HTTP/2 request
  Outcome outcome;
  // In the order in which the origin must record them, since check_row compares by position. It is
  // empty for a refused row, which then demands that the origin records nothing from that row.
  std::vector<Seen> reaches;
};

// Only the two 400 outcomes have a text, so check_row calls this just for refused HTTP/1.1 rows.
// The whole body is compared, final newline included.
std::string answer_text(Outcome o) {
  return o == Outcome::ambiguous_length ? "pemvo：請求的長度不明確\n" : "pemvo：請求的格式不對\n";
}

// A POST with a body told by its length, after `fields`.
std::string post(const std::string& target, const std::string& fields, const std::string& body) {
  // Each field in `fields` must bring its own line end, because Content-Length follows it
  // directly. The length is counted from the body: "one" gives Content-Length: 3. So the framing
  // is exact, and a body that looks like a request is still only a body.
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + fields + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
// A POST with `framing` fields and the body as written.
std::string post_raw(const std::string& target, const std::string& framing, const std::string& body) {
  // No length is worked out here, so `framing` can contradict the body or itself. Each of its
  // fields must end in CR LF, because the CR LF added after it is the empty line that ends the
  // head.
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + framing + "\r\n" + body;
}
using Fields = std::vector<std::pair<std::string, std::string>>;
// An HTTP/2 request for the route; `extra` fields after the usual ones.
Json h2_request(const std::string& path, const Fields& extra, const std::vector<std::string>& data) {
  // The method follows from the frames: no DATA gives GET, at least one frame gives POST. The port
  // in x-pemvo-visitor must be gone by the time the address reaches the origin as x-real-ip.
  Fields fields = {{":method", data.empty() ? "GET" : "POST"}, {":scheme", "http"}, {":authority", "a"},
                   {":path", path}, {"x-pemvo-route", std::to_string(kRoute)},
                   {"x-pemvo-visitor", "198.51.100.9:1"}};
  // Extra fields go last because HTTP/2 wants the names starting with a colon before the regular
  // ones. They are added and not merged, so a row can send two `host` fields.
  fields.insert(fields.end(), extra.begin(), extra.end());
  // A list of pairs keeps order and repeated names; a JSON object would hold only one value for
  // each name.
  Json list = Json::array();
  for (const auto& [name, value] : fields) list.push_back(Json::array({name, value}));
  return {{"headers", list}, {"data", data}};
}

// A complete request, placed where a wrong reading of the framing would make it a second one. If
// it got through on its own, the origin would record one request too many and the count in
// check_row would fail. Its X-Real-IP differs from both addresses that check_row accepts.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\nX-Real-IP: 10.9.9.9\r\n\r\n";
// One chunk of 5 bytes, then the last chunk and no trailer. The origin's record must show the
// plain body "hello", without the chunk framing.
const std::string kChunkedHello = "5\r\nhello\r\n0\r\n\r\n";

// The order matters little, because check_row counts from what the origin had recorded before the
// row. The position does set the number in the follow-up target, so the first row is followed by
// /after-1.
std::vector<Row> rows() {
  // The nullptr becomes a JSON null, which is what marks the row as HTTP/1.1. A refused row leaves
  // `reaches` out.
  const auto h1 = [](std::string name, std::string bytes, Outcome o, std::vector<Seen> reaches = {}) {
    return Row{std::move(name), std::move(bytes), nullptr, o, std::move(reaches)};
  };
  // The empty text for `h1` is never sent, since a request that is not null sends check_row down
  // the HTTP/2 path.
  const auto h2 = [](std::string name, Json request, Outcome o, std::vector<Seen> reaches = {}) {
    return Row{std::move(name), "", std::move(request), o, std::move(reaches)};
  };
  using enum Outcome;
  // In the CL.TE row the body "0\r\n\r\n" is 5 bytes, so the length and the chunks end at the same
  // byte; the row is refused for carrying both fields, not because they disagree. In the TE.CL row
  // a length of 4 covers just "5c\r\n", which would leave the GET as a request of its own. Two
  // equal lengths are refused as well. The HTTP/2 rows compare the length with the DATA: "he" and
  // "llo" make 5 and pass, "abc" against 5 does not.
  return {
      h1("CL.TE: Content-Length, then Transfer-Encoding chunked",
         post_raw("/cl-te", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kSmuggled),
         ambiguous_length),
      h1("TE.CL: Transfer-Encoding chunked, then Content-Length",
         post_raw("/te-cl", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", "5c\r\n" + kSmuggled),
         ambiguous_length),
      h1("two different Content-Length fields",
         post_raw("/cl-cl", "Content-Length: 0\r\nContent-Length: 5\r\n", "hello"), ambiguous_length),
      h1("two equal Content-Length fields",
         post_raw("/cl-same", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), ambiguous_length),
      h1("comma-joined Content-Length 5, 5",
         post_raw("/cl-comma", "Content-Length: 5, 5\r\n", "hello"), ambiguous_length),
      h1("Transfer-Encoding in odd case (cHuNkEd)",
         post_raw("/te-case", "Transfer-Encoding: cHuNkEd\r\n", kChunkedHello), forwarded,
         {{"POST", "/te-case", "hello"}}),
      h1("Transfer-Encoding with spaces around chunked",
         post_raw("/te-spaces", "Transfer-Encoding:   chunked   \r\n", kChunkedHello), forwarded,
         {{"POST", "/te-spaces", "hello"}}),
      h1("Transfer-Encoding with tabs around chunked",
         post_raw("/te-tabs", "Transfer-Encoding:\tchunked\t\r\n", kChunkedHello), forwarded,
         {{"POST", "/te-tabs", "hello"}}),
      h1("Transfer-Encoding folded onto a second line (obs-fold)",
         post_raw("/te-fold", "Transfer-Encoding:\r\n chunked\r\n", kChunkedHello), forwarded,
         {{"POST", "/te-fold", "hello"}}),
      h1("Transfer-Encoding chunked, identity",
         post_raw("/te-last-identity", "Transfer-Encoding: chunked, identity\r\n", kChunkedHello),
         ambiguous_length),
      h1("Transfer-Encoding identity, chunked",
         post_raw("/te-first-identity", "Transfer-Encoding: identity, chunked\r\n", kChunkedHello),
         ambiguous_length),
      h1("Transfer-Encoding gzip (not ending in chunked)",
         post_raw("/te-gzip", "Transfer-Encoding: gzip\r\n", kSmuggled), ambiguous_length),
      h1("Transfer-Encoding chunked given twice",
         post_raw("/te-twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kChunkedHello),
         ambiguous_length),
      h1("Connection naming content-length, a request in the body",
         post("/conn-cl", "Connection: keep-alive, content-length\r\n", kSmuggled), forwarded,
         {{"POST", "/conn-cl", kSmuggled}}),
      h1("Connection naming Transfer-Encoding, a chunked body",
         post_raw("/conn-te", "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n", kChunkedHello),
         forwarded, {{"POST", "/conn-te", "hello"}}),
      h1("Connection naming Host",
         "GET /conn-host HTTP/1.1\r\nHost: a\r\nConnection: host\r\n\r\n", forwarded,
         {{"GET", "/conn-host", ""}}),
      h1("bare LF line ends", "POST /lf HTTP/1.1\nHost: a\nContent-Length: 5\n\nhello", malformed),
      h1("a space before the colon of Content-Length",
         post_raw("/space-colon", "Content-Length : 5\r\n", "hello"), malformed),
      h1("chunk size with a 0x prefix",
         post_raw("/chunk-0x", "Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"), malformed),
      h1("chunk size with a + sign",
         post_raw("/chunk-plus", "Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n"), malformed),
      h1("chunk size with a - sign",
         post_raw("/chunk-minus", "Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n0\r\n\r\n"), malformed),
      h1("chunk size past 64 bits",
         post_raw("/chunk-overflow", "Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello\r\n0\r\n\r\n"),
         malformed),
      h1("chunk size with an extension",
         post_raw("/chunk-ext", "Transfer-Encoding: chunked\r\n", "5;name=value\r\nhello\r\n0\r\n\r\n"),
         forwarded, {{"POST", "/chunk-ext", "hello"}}),
      h1("trailer carrying Content-Length",
         post_raw("/trailer-cl", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nContent-Length: 40\r\n\r\n"),
         ambiguous_length),
      h1("trailer carrying Transfer-Encoding",
         post_raw("/trailer-te", "Transfer-Encoding: chunked\r\n",
                  "5\r\nhello\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n"),
         ambiguous_length),
      h1("two Host fields", "GET /two-hosts HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", malformed),
      h1("absolute-form target whose host differs from Host",
         "GET http://other.example/absolute HTTP/1.1\r\nHost: a\r\n\r\n", forwarded,
         {{"GET", "/absolute", ""}}),
      h1("Expect: 100-continue with the body at once",
         post("/expect", "Expect: 100-continue\r\n", "hello"), forwarded, {{"POST", "/expect", "hello"}}),
      h1("two pipelined requests",
         post("/pipelined-1", "", "one") + post("/pipelined-2", "", "two"), forwarded,
         {{"POST", "/pipelined-1", "one"}, {"POST", "/pipelined-2", "two"}}),
      h1("HTTP/1.0 keep-alive request, then another",
         "GET /ten-1 HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
         "GET /ten-2 HTTP/1.0\r\nHost: a\r\n\r\n",
         forwarded, {{"GET", "/ten-1", ""}, {"GET", "/ten-2", ""}}),
      h1("an answer naming content-length in Connection, then another request",
         "GET /answer-connection-content-length HTTP/1.1\r\nHost: a\r\n\r\n"
         "GET /after-answer HTTP/1.1\r\nHost: a\r\n\r\n",
         forwarded, {{"GET", "/answer-connection-content-length", ""}, {"GET", "/after-answer", ""}}),

      h2("h2 content-length 5 with 3 bytes of DATA",
         h2_request("/h2-short", {{"content-length", "5"}}, {"abc"}), reset),
      h2("h2 content-length 2 with 5 bytes of DATA",
         h2_request("/h2-long", {{"content-length", "2"}}, {"hello"}), reset),
      h2("h2 content-length 3, 3", h2_request("/h2-cl-comma", {{"content-length", "3, 3"}}, {"abc"}), reset),
      h2("h2 content-length equal to its DATA",
         h2_request("/h2-length", {{"content-length", "5"}}, {"he", "llo"}), forwarded,
         {{"POST", "/h2-length", "hello"}}),
      h2("h2 DATA without content-length", h2_request("/h2-no-length", {}, {"hel", "lo"}), forwarded,
         {{"POST", "/h2-no-length", "hello"}}),
      h2("h2 connection: keep-alive", h2_request("/h2-connection", {{"connection", "keep-alive"}}, {}), reset),
      h2("h2 transfer-encoding: chunked",
         h2_request("/h2-te", {{"transfer-encoding", "chunked"}}, {kChunkedHello}), reset),
      h2("h2 upgrade: websocket", h2_request("/h2-upgrade", {{"upgrade", "websocket"}}, {}), reset),
      h2("h2 te: gzip", h2_request("/h2-te-gzip", {{"te", "gzip"}}, {}), reset),
      h2("h2 te: trailers", h2_request("/h2-te-trailers", {{"te", "trailers"}}, {}), forwarded,
         {{"GET", "/h2-te-trailers", ""}}),
      h2("h2 CR in a value", h2_request("/h2-cr", {{"x-a", "1\rX-Real-IP: 10.9.9.9"}}, {}), reset),
      h2("h2 LF in a value", h2_request("/h2-lf", {{"x-a", "1\nX-Real-IP: 10.9.9.9"}}, {}), reset),
      h2("h2 NUL in a value", h2_request("/h2-nul", {{"x-a", std::string("1\0b", 3)}}, {}), reset),
      h2("h2 two host fields", h2_request("/h2-two-hosts", {{"host", "a"}, {"host", "b"}}, {}), reset),
  };
}

// An HTTP/1.1 visitor on a raw socket; a read waits at most 10 s.
class RawVisitor {
 public:
  // A refused connection throws from here and is not returned as an error.
  explicit RawVisitor(int port) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval limit{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Sends all the bytes before it returns, or throws. Pipelined requests are therefore on their
  // way before the first answer is read.
  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // The next final answer (interim ones are passed over), or the error.
  std::pair<http::response<http::string_body>, boost::system::error_code> answer() {
    // An interim answer, such as a 100 for the Expect row, has a status below 200 and sends the
    // loop round again.
    for (;;) {
      // A parser holds one message, so each pass needs a new one.
      http::response_parser<http::string_body> p;
      boost::system::error_code ec;
      // A read may take in more than one answer. The surplus stays in buffer_ and the next read
      // starts from it, so both answers to pipelined requests are found only if the same buffer is
      // used throughout.
      http::read(socket_, buffer_, p, ec);
      // The error is tested first, because the status means nothing when the head was not read. On
      // an error the caller gets whatever was parsed and must look at the error code before using
      // it.
      if (ec || p.get().result_int() >= 200) return {p.release(), ec};
    }
  }
  // Whether the agent ends the connection with nothing more said.
  bool ends() {
    // Call it after answer(). It blocks until a byte, the end of the stream or an error arrives.
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    // Both halves are needed: extra bytes that came with the last answer sit in buffer_, where
    // read_some does not look. A further byte leaves the error code clear and gives false, and so
    // does a connection reset, which is not eof.
    return buffer_.size() == 0 && ec == asio::error::eof;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// Finds a field whatever the case of its name in the request; `name` itself must be given in lower
// case.
std::string field(const Json& request, const std::string& name) {
  std::string found;
  int count = 0;
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) {
      found = h[1];
      ++count;
    }
  }
  // A missing or repeated field comes back as "(0 fields)" or "(2 fields)". That equals no
  // expected value, so the comparison fails and its message tells why.
  return count == 1 ? found : "(" + std::to_string(count) + " fields)";
}

// "conn=K n=M target=T" of the recording origin's answers.
struct OriginAnswer {
  // Two answers with the same number came over the same origin connection, which is how check_row
  // sees that the pool reused it.
  int conn = 0;
  std::string target;
};
// The whole body must fit the form: "conn=3 n=2 target=/expect" gives 3 and "/expect". Anything
// else gives nullopt, so an answer from the agent itself is not taken for one of the origin's. The
// `n` value is required but not kept.
std::optional<OriginAnswer> origin_answer(const std::string& body) {
  static const std::regex form("conn=([0-9]+) n=[0-9]+ target=(.*)");
  std::smatch m;
  if (!std::regex_match(body, m, form)) return std::nullopt;
  return OriginAnswer{std::stoi(m[1]), m[2]};
}

// Used both to count the origin's requests and to wait for one, so that its other events do not
// disturb the count.
bool is_request(const Json& e) { return e["ev"] == "request"; }

// Sends one row (the `index`th) and checks what became of it; a failed
// assertion ends this row only.
void check_row(const Row& row, int index, int h1_port, int h2_port, FixtureProcess& origin,
               testing::Child& agent) {
  // The origin's record grows over the whole test. This count, taken before anything is sent, is
  // where the row's own requests begin.
  const size_t recorded_before = origin.all(is_request).size();
  const bool h2 = !row.h2.is_null();
  // Stays empty when the row is refused; the check on connection reuse below depends on that.
  std::vector<OriginAnswer> answered;
  if (!h2) {
    RawVisitor v(h1_port);
    v.write(row.h1);
    if (row.outcome == Outcome::forwarded) {
      // HTTP/1.1 answers come back in the order of the requests, so the nth answer belongs to the
      // nth entry of `reaches`.
      for (const Seen& s : row.reaches) {
        auto [res, ec] = v.answer();
        ASSERT_FALSE(ec) << ec.message() << "\n" << agent.output();
        EXPECT_EQ(res.result_int(), 200u) << res.body();
        const auto said = origin_answer(res.body());
        ASSERT_TRUE(said) << res.body();
        EXPECT_EQ(said->target, s.target);
        answered.push_back(*said);
      }
    } else {
      auto [res, ec] = v.answer();
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), 400u) << res.body();
      EXPECT_EQ(res.body(), answer_text(row.outcome));
      // The close matters as much as the 400: on a connection left open, the bytes after the
      // refused head could be read as a further request.
      EXPECT_TRUE(v.ends());
    }
  } else {
    auto out = test_support::run_command({"/usr/bin/python3", kFixtures + "h2_client.py", "streams",
                                          std::to_string(h2_port), Json::array({row.h2}).dump()});
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->exit_code, 0) << out->err;
    const Json got = Json::parse(out->out)[0];
    if (row.outcome == Outcome::reset) {
      // A null status means that no answer came before the reset; 1 is the HTTP/2 code for
      // PROTOCOL_ERROR.
      EXPECT_EQ(got["status"], nullptr) << got.dump();
      EXPECT_EQ(got["reset"], 1) << got.dump();
    } else {
      // Stops an HTTP/2 row that was given one of the two 400 outcomes, which this branch has no
      // check for.
      ASSERT_EQ(row.outcome, Outcome::forwarded);
      EXPECT_EQ(got["status"], 200) << got.dump();
      const auto said = origin_answer(got["body"]);
      ASSERT_TRUE(said) << got.dump();
      EXPECT_EQ(said->target, row.reaches.at(0).target);
      answered.push_back(*said);
    }
  }

  // A new visitor gets its own answer, where the row left an origin
  // connection idle on that one.
  const std::string after = "/after-" + std::to_string(index);
  // HTTP/2 rows are followed by an HTTP/1.1 visitor too. Both ports publish the same route, so the
  // visitor can be given the origin connection that the row used.
  RawVisitor next(h1_port);
  next.write("GET " + after + " HTTP/1.1\r\nHost: a\r\n\r\n");
  auto [res, ec] = next.answer();
  ASSERT_FALSE(ec) << ec.message();
  const auto said = origin_answer(res.body());
  ASSERT_TRUE(said) << res.body();
  EXPECT_EQ(said->target, after);
  // A refused row brought no answer from the origin, so there is no connection to compare with.
  // After several requests the last answer counts.
  if (!answered.empty()) {
    EXPECT_EQ(said->conn, answered.back().conn);
  }
  // The origin reports its requests apart from its HTTP answers, so the answer alone does not
  // prove that the record is up to date. This request was sent last; once it shows up, the list
  // below can be taken.
  ASSERT_TRUE(origin.wait([&](const Json& e) { return is_request(e) && e["target"] == after; }, 10s));

  // What the origin parsed meanwhile: the row's requests as framed, each
  // rewritten by the agent, then the new visitor's.
  const std::vector<Json> recorded = origin.all(is_request);
  // The extra one is the follow-up request. With 10 recorded before, the pipelined row must end at
  // 13; 14 would mean that some bytes were read as another request. Being an ASSERT, it also keeps
  // the indexing below in range.
  ASSERT_EQ(recorded.size(), recorded_before + row.reaches.size() + 1);
  for (size_t i = 0; i < row.reaches.size(); ++i) {
    const Json& r = recorded[recorded_before + i];
    const Seen& s = row.reaches[i];
    EXPECT_EQ(r["method"], s.method) << r.dump();
    EXPECT_EQ(r["target"], s.target) << r.dump();
    EXPECT_EQ(r["body"], s.body) << r.dump();
    // Holds for the HTTP/1.0 and HTTP/2 rows as well: the agent speaks HTTP/1.1 to the origin
    // whatever the visitor used.
    EXPECT_EQ(r["version"], "HTTP/1.1");
    EXPECT_EQ(field(r, "host"), s.host) << r.dump();
    // An HTTP/2 row names its visitor in x-pemvo-visitor, while a raw visitor really connects from
    // the loopback address. Exactly one such field must arrive.
    EXPECT_EQ(field(r, "x-real-ip"), h2 ? "198.51.100.9" : "127.0.0.1") << r.dump();
    // Expected for each forwarded row, even though h2_request sends "http" as the scheme.
    EXPECT_EQ(field(r, "x-forwarded-proto"), "https") << r.dump();
  }
  EXPECT_EQ(recorded.back()["target"], after);
}

// One agent, server, relay and origin serve all the rows, because starting them is slow next to a
// row and the pooled connections must live on between requests.
TEST(AgentTunnelSmuggling, EachRowIsRefusedOrReachesTheOriginAsFramed) {
  // Declared first so that it is destroyed last: the certificates and the configuration live in it
  // while the processes run.
  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error().report();
  auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_TRUE(cert.ok()) << cert.error().report();
  // The relay starts before the server, whose command line needs the port that the relay reports
  // when ready.
  auto relay = FixtureProcess::start_rd("relay.py");
  ASSERT_TRUE(relay.ok()) << relay.error().report();
  auto server = FixtureProcess::start({"/usr/bin/python3", kFixtures + "server.py", "--cert", cert->cert,
                                       "--key", cert->key, "--relay-port",
                                       std::to_string((*relay)->ready()["port"].get<int>())});
  ASSERT_TRUE(server.ok()) << server.error().report();
  auto origin = FixtureProcess::start({"/usr/bin/python3", kFixtures + "recording_origin.py"});
  ASSERT_TRUE(origin.ok()) << origin.error().report();

  const auto config = dir.path() / "agent.toml";
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before the agent starts. The target pattern leaves the port open because the origin's port is
  // known only at run time.
  std::ofstream(config) << "server = \"127.0.0.1:" << (*server)->ready()["port"].get<int>()
                        << "\"\ntoken = \"tk\"\nname = \"e2e\"\nauto_update = false\n"
                        << "allow_targets = [\"127.0.0.1:*\"]\n";
  // SSL_CERT_FILE makes the test's own authority the one that OpenSSL trusts, so the agent can
  // check the server's certificate as usual and needs no --insecure.
  testing::Child agent({testing::agent_binary(), "tunnel", "run", "--config", config.string()},
                       {{"PATH", "/usr/bin:/bin"},
                        {"NO_COLOR", "1"},
                        {"SSL_CERT_FILE", pki->ca_file().string()},
                        {"ProgramData", dir.path().string()}});
  // The server's event and the agent's own message are both awaited, so the rule is not sent
  // before the two sides agree that the connection is up.
  ASSERT_TRUE((*server)->wait_for("hello", 20s));
  ASSERT_TRUE(agent.read_until("已連上 pemvo 伺服器", 10s)) << agent.output();

  // The rule, applied once the agent answers the ping sent after it.
  const Json rule = {{"id", kRoute}, {"name", "rec"},
                     {"service", "127.0.0.1:" + std::to_string((*origin)->ready()["port"].get<int>())}};
  // The inner message is turned into text first: the server gets a command whose `line` is the
  // exact line to pass on to the agent.
  ASSERT_TRUE((*server)->command({{"cmd", "send"}, {"line", Json{{"t", "routes"}, {"http", {rule}}}.dump()}}));
  ASSERT_TRUE((*server)->command({{"cmd", "send"}, {"line", Json{{"t", "ping"}, {"ts", 1}}.dump()}}));
  ASSERT_TRUE((*server)->wait(
      [](const Json& e) { return e["ev"] == "agent_msg" && e["msg"]["t"] == "pong"; }, 10s));
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. Port 0 stands
  // for failure, and the checks after the two calls end the test on it.
  const auto publish = [&](const std::string& mode) {
    (*server)->send({{"cmd", "publish"}, {"proto", "tcp"}, {"proxy", "web-" + mode}, {"mode", mode},
                     {"route", kRoute}});
    // Asking for a port passes over an "ok" event that carries none.
    auto ok = (*server)->wait([](const Json& e) { return e["ev"] == "ok" && e.contains("port"); }, 10s);
    EXPECT_TRUE(ok);
    return ok ? (*ok)["port"].get<int>() : 0;
  };
  const int h1_port = publish("h1");
  const int h2_port = publish("h2");
  ASSERT_NE(h1_port, 0);
  ASSERT_NE(h2_port, 0);

  int index = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // The index is raised before use, so each row has a follow-up target of its own and the wait
    // in check_row cannot match an earlier row's request.
    check_row(row, ++index, h1_port, h2_port, **origin, agent);
  }

  // A clean exit with status 0 shows that the agent is still running after the last row and stops
  // in order on an interrupt.
  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();
}

}  // namespace smuggling
}  // namespace pemvo::agent
