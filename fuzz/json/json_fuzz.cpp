// Feeds arbitrary bytes to the JSON reader in each of its modes and checks
// that the modes agree with one another, that the text handed over in pieces
// reads as the whole text, and that what is read survives a write and a
// second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "test_support/piece_source.h"
#include "base/json_any.h"
#include "base/json_write.h"

namespace json = pemvo::base::json;

namespace {

struct Rec {
  std::string s;
  int64_t i = 0;
  uint16_t port = 0;
  bool b = false;
  std::vector<std::string> list;
  std::optional<double> f;
  nlohmann::json any;
};

const json::Record<Rec>& record() {
  static const json::Record<Rec> rec("struct Rec", {
      json::member<&Rec::s>("s", json::Need::required),
      json::member<&Rec::i>("i"),
      json::member<&Rec::port>("port"),
      json::member<&Rec::b>("b"),
      json::member<&Rec::list>("list"),
      json::member<&Rec::f>("f"),
      json::member<&Rec::any>("any"),
  });
  return rec;
}

void check(bool cond) {
  if (!cond) std::abort();
}

using pemvo::test_support::PieceSource;

std::string error_text(const std::optional<json::ReadError>& e) { return e ? e->text() : ""; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every error from a positioned reader has a position, within the text.
  auto rec_err = json::parse_detailed(text, [](json::Reader& r) {
    Rec v;
    return record().read(r, v);
  });
  if (rec_err) check(rec_err->has_position && !rec_err->message.empty());
  (void)json::parse_detailed(text, [](json::Reader& r) {
    Rec v;
    return record().read(r, v);
  }, {.skip_counts_depth = true, .positions = false});

  auto lenient = json::parse_detailed(text, [](json::Reader& r) { return r.skip_value(); });
  auto counted = json::parse_detailed(text, [](json::Reader& r) { return r.skip_value_counted(); });
  nlohmann::json value;
  auto built = json::parse_detailed(text, [&](json::Reader& r) { return json::read_any(r, value); });

  // In pieces, the same errors at the same places and the same value.
  const size_t piece = 1 + size % 7;
  PieceSource rec_source(text, piece), skip_source(text, piece), any_source(text, piece);
  check(error_text(json::parse_detailed(rec_source, [](json::Reader& r) {
          Rec v;
          return record().read(r, v);
        })) == error_text(rec_err));
  check(error_text(json::parse_detailed(skip_source, [](json::Reader& r) {
          return r.skip_value();
        })) == error_text(lenient));
  nlohmann::json streamed;
  check(error_text(json::parse_detailed(any_source, [&](json::Reader& r) {
          return json::read_any(r, streamed);
        })) == error_text(built));
  if (!built) check(streamed == value);

  // Building and the counted skip accept exactly the same texts; the plain
  // skip accepts at least those.
  check(built.has_value() == counted.has_value());
  if (!counted) check(!lenient.has_value());

  if (!built) {
    // Round trip: written compactly and pretty, the value reads back equal.
    for (auto style : {json::Writer::Style::compact, json::Writer::Style::pretty}) {
      std::string out;
      json::Writer w(out, style);
      json::write_any(w, value);
      nlohmann::json again;
      auto err = json::parse_detailed(out, [&](json::Reader& r) { return json::read_any(r, again); });
      check(!err.has_value());
      check(again == value);
    }
  }
  return 0;
}
