// Our JSON reader against nlohmann::json::parse on the same ~10 MB document
// (a map-like message: a list of node records with nested lists, objects,
// escapes and numbers). Compare the rates of the benchmarks in one run:
//   ours_typed   reads every record into structs through field tables
//   ours_any     builds nlohmann::json values with our reader
//   ours_skip    only checks and passes over the document
//   nlohmann_parse  nlohmann::json::parse (the anchor)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_any.h"
#include "base/json_write.h"

namespace json = pemvo::base::json;

namespace {

struct Host {
  std::string os;
  std::string hostname;
  std::vector<std::string> routable;
};

// The document also writes "Capabilities" for each node and "Services" inside "Hostinfo". Neither
// has a member here, so the typed read must pass over unknown keys as well as fill fields.
struct Node {
  int64_t id = 0;
  std::string name;
  std::string key;
  std::string disco;
  std::vector<std::string> addresses;
  std::vector<std::string> endpoints;
  bool online = false;
  double load = 0;
  std::vector<int64_t> ports;
  Host host;
  std::vector<std::string> tags;
};

struct Map {
  int64_t seq = 0;
  std::vector<Node> peers;
};

bool read_host(json::Reader& r, Host& h) {
  // The field table is static, so it is built on the first call and reused for every later record;
  // its construction is not paid per node.
  static const json::Record<Host> rec("struct Hostinfo", {
      json::member<&Host::os>("OS"),
      json::member<&Host::hostname>("Hostname"),
      json::member<&Host::routable>("RoutableIPs"),
  });
  return rec.read(r, h);
}

bool read_node(json::Reader& r, Node& n) {
  // The keys must match those that document() writes. "Hostinfo" is a nested object, so its entry
  // calls read_host instead of binding a member directly.
  static const json::Record<Node> rec("struct Node", {
      json::member<&Node::id>("ID"),
      json::member<&Node::name>("Name"),
      json::member<&Node::key>("Key"),
      json::member<&Node::disco>("DiscoKey"),
      json::member<&Node::addresses>("Addresses"),
      json::member<&Node::endpoints>("Endpoints"),
      json::member<&Node::online>("Online"),
      json::member<&Node::load>("Load"),
      json::member<&Node::ports>("Ports"),
      {"Hostinfo", json::Need::optional, [](json::Reader& rr, Node& v) { return read_host(rr, v.host); }},
      json::member<&Node::tags>("Tags"),
  });
  return rec.read(r, n);
}

bool read_map(json::Reader& r, Map& m) {
  static const json::Record<Map> rec("struct MapResponse", {
      json::member<&Map::seq>("Seq"),
      {"Peers", json::Need::optional, [](json::Reader& rr, Map& v) {
         // Emptying the list first makes a repeated "Peers" key replace the earlier peers instead
         // of adding to them.
         v.peers.clear();
         // Each node is read in place, with no temporary to move. The reference from emplace_back
         // is used only until read_node returns, before the next element can make the vector
         // reallocate.
         return json::read_array(rr, [&](json::Reader& e) { return read_node(e, v.peers.emplace_back()); });
       }},
  });
  return rec.read(r, m);
}

// Built once, on the first call. Each benchmark calls it before its loop, so building is not timed
// and all of them read the same bytes.
const std::string& document() {
  static const std::string doc = [] {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("Seq", int64_t{42}).key("Peers").begin_array();
    // The size is tested before each record, so the text ends a little past 10 MiB. The test reads
    // out while the writer is still open, so it relies on the writer appending to out as it goes.
    for (int i = 0; out.size() < 10 * 1024 * 1024; ++i) {
      w.begin_object();
      w.member("ID", int64_t{1000000 + i});
      w.member("Name", "host-" + std::to_string(i) + ".tail-net.example.");
      // Values depend only on i, so every run gets the same text: node 17 has ID 1000017, a key of
      // 64 '1's and a disco key of 64 'e's.
      w.member("Key", "nodekey:" + std::string(64, "0123456789abcdef"[i % 16]));
      w.member("DiscoKey", "discokey:" + std::string(64, "fedcba9876543210"[i % 16]));
      w.key("Addresses").begin_array().string("100.64." + std::to_string(i % 250) + ".1/32")
          .string("fd7a:115c:a1e0::" + std::to_string(i % 9999) + "/128").end_array();
      w.key("Endpoints").begin_array().string("192.0.2." + std::to_string(i % 250) + ":41641")
          .string("[2001:db8::1]:41641").end_array();
      w.member("Online", i % 3 == 0);
      w.key("Load").f64(0.25 * (i % 17));
      w.key("Ports").begin_array().i64(22).i64(80).i64(443).i64(-1).end_array();
      // The quotes and the newline have to be escaped, and the name also holds non-ASCII text, so
      // a reader cannot merely copy plain ASCII here.
      w.key("Hostinfo").begin_object().member("OS", "linux").member("Hostname", "機器 \"" + std::to_string(i) + "\"\n")
          .key("RoutableIPs").begin_array().string("10.0.0.0/8").end_array()
          .key("Services").begin_array().begin_object().member("Proto", "tcp").key("Port").i64(22).end_object().end_array()
          .end_object();
      w.key("Tags").begin_array().string("tag:server").string("tag:prod").end_array();
      w.key("Capabilities").begin_object().key("https://example/cap").begin_array().null().end_array().end_object();
      w.end_object();
    }
    w.end_array().end_object();
    return out;
  }();
  return doc;
}

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(document().size()));
}

void ours_typed(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // A new Map for each iteration keeps allocating and freeing the records inside the measured
    // time, as with the values built by ours_any and nlohmann_parse.
    Map m;
    auto st = json::parse(doc, [&](json::Reader& r) { return read_map(r, m); });
    // "Peers" is optional in the table, so a parse could succeed without reading a single node;
    // the empty test catches that.
    if (!st.ok() || m.peers.empty()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  set_rate(state);
}

void ours_any(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    nlohmann::json v;
    auto st = json::parse(doc, [&](json::Reader& r) { return json::read_any(r, v); });
    if (!st.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  set_rate(state);
}

void ours_skip(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // Nothing is stored, so the time is that of scanning alone, and the status is the only result
    // to check.
    auto st = json::parse(doc, [&](json::Reader& r) { return r.skip_value(); });
    if (!st.ok()) state.SkipWithError("parse failed");
  }
  set_rate(state);
}

void nlohmann_parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // This parse reports bad text by throwing, so there is no status to test.
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  set_rate(state);
}

// No iteration count is fixed, so the library chooses one for each benchmark; compare the byte
// rates, not the totals.
BENCHMARK(nlohmann_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_typed)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_any)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_skip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
