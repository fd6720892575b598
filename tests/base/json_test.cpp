/*
 * Checks the JSON reader and writer against exact results: the values a parse gives, the message
 * and position of a failed one, and the text the writer appends. Many tests hand a text to a
 * static json::Record, whose member list maps names or array positions onto a plain struct; others
 * pass json::parse a lambda that drives the Reader directly. The sample helpers turn a result into
 * one string, so that reading a text whole and in pieces can be compared for equality. Expected
 * columns depend on each input's exact length, so changing an input means recounting them.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "test_support/piece_source.h"
#include "base/json_any.h"
#include "base/json_write.h"

namespace json = pemvo::base::json;
using json::Need;
using json::Reader;
using json::ReaderOptions;

namespace {

// The initialisers are what a field keeps when its member is absent from the text, so a missing
// count reads as 0.
struct Sample {
  std::string name;
  int64_t count = 0;
  uint16_t port = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<int64_t> opt;
};

// The order of this list is the order of the positional form: in ["n", 7, 80] the 7 goes to count
// and the 80 to port. Adding a member also changes the expected length message, which says 6
// elements.
const json::Record<Sample>& sample_record() {
  static const json::Record<Sample> rec("struct Sample", {
      json::member<&Sample::name>("name", Need::required),
      json::member<&Sample::count>("count"),
      json::member<&Sample::port>("port"),
      json::member<&Sample::flag>("flag"),
      json::member<&Sample::tags>("tags"),
      json::member<&Sample::opt>("opt"),
  });
  return rec;
}

// Success comes back as "<ok>", which equals none of the expected messages, so a text that parses
// when it should fail shows up as a mismatch.
std::string sample_error(std::string_view text, ReaderOptions options = {}) {
  auto r = sample_record().parse(text, options);
  if (r.ok()) return "<ok>";
  return r.error().message();
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

using pemvo::test_support::PieceSource;

// A Sample read from the text in pieces: "<ok> name count tags" or the error.
std::string sample_streamed(std::string_view text, size_t piece, ReaderOptions options = {}) {
  PieceSource source(text, piece);
  Sample s;
  auto st = json::parse(source, [&](Reader& r) { return sample_record().read(r, s); }, options);
  if (!st.ok()) return st.error().message();
  std::string out = "<ok> " + s.name + " " + std::to_string(s.count);
  for (const auto& t : s.tags) out += " " + t;
  return out;
}

// Builds the same string as sample_streamed from the text handed over whole; the two formats must
// stay alike because the tests compare them directly.
std::string sample_whole(std::string_view text, ReaderOptions options = {}) {
  auto r = sample_record().parse(text, options);
  if (!r.ok()) return r.error().message();
  std::string out = "<ok> " + r->name + " " + std::to_string(r->count);
  for (const auto& t : r->tags) out += " " + t;
  return out;
}

}  // namespace

// Every reader error text, with the position where reading stopped.
TEST(JsonReader, ErrorTextsAndPositions) {
  // A column is the number of bytes passed on the current line. A scalar of the wrong type is read
  // to its end first: in {"name":"a","count":"5"} the value starts after 20 bytes and takes 3,
  // giving 23. A list or map of the wrong type is reported before its bracket, so {"name":["x"]}
  // stops at 8. A stray character after the value is counted too: the x in {"name":"a"} x is byte
  // 14.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      {R"({"name":"a","count":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 23"},
      {R"({"name":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":-0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 22"},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"a","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":null})", "invalid type: unit value, expected a string at line 1 column 12"},
      {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","flag":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"name":"a","tags":[true]})",
       "invalid type: boolean `true`, expected a string at line 1 column 24"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Sample at line 1 column 6"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
      {"{\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\u12G4"})", "invalid escape at line 1 column 15"},
      {R"({"name":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\uD800x"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":-})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1.})", "invalid number at line 1 column 23"},
      {R"({"name":"a","count":1e400})", "number out of range at line 1 column 25"},
      {R"({"name":"a","count":x})", "expected value at line 1 column 21"},
      {R"({"name":"a","tags":["x",]})", "trailing comma at line 1 column 25"},
      {R"({"name":"a","tags":["x" "y"]})", "expected `,` or `]` at line 1 column 25"},
      {R"({"name":"a","tags":[)", "EOF while parsing a list at line 1 column 20"},
      {R"({"name":"a","opt":nul})", "expected ident at line 1 column 22"},
      {R"({"name":"a","flag":tru)", "EOF while parsing a value at line 1 column 22"},
      // A skipped member still has to be well-formed JSON.
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      // Positional form.
      {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {R"(["a",1,2,true,[],null,7])", "trailing characters at line 1 column 23"},
      {R"(["a",1,2,true,[],null,])", "trailing comma at line 1 column 23"},
  };
  // Both helpers return the bare message on failure, and every case here fails, so one expected
  // string serves for the whole text and for the pieces.
  for (const auto& c : cases) {
    EXPECT_EQ(sample_error(c.input), c.expected) << "input: " << c.input;
    // Handed over in pieces, the text reads the same, error and position.
    for (size_t piece : {1, 2, 5}) {
      EXPECT_EQ(sample_streamed(c.input, piece), c.expected) << "input: " << c.input;
    }
  }
}

// A text read from a TextSource holds only a window of it; what is read and
// every error with its position are those of the whole text, whatever the
// pieces, across dropped lines and tokens longer than the window.
TEST(JsonReader, TextSourceReadsAsTheWholeText) {
  const std::string long_name(200000, 'n');
  std::string escaped_name;
  for (int i = 0; i < 30000; ++i) escaped_name += "\\u00e9\\\\\\\"";
  const std::string lines = "{\n  \"skip\": [1, {\"a\": \"b\"}],\n\n  \"tags\": [\"x\",\n \"y\"],\n";
  const std::vector<std::string> texts = {
      lines + "  \"name\": \"ok\"\n}\n",
      lines + "  \"name\": 5\n}",
      lines + "  \"name\": \"a\",\n  \"count\": 1.}",
      lines + "  \"name\": \"a\"\n}\n\n   x",
      "{\"name\":\"" + long_name + "\",\"count\":7}",
      "{\"name\":\"" + long_name + "\",\n\"count\":7,\n  \"tags\":[\"" + long_name + "\" 1]}",
      "{\"name\":\"" + escaped_name + "\",\"count\":12}",
      "{\"name\":\"" + escaped_name + "\\uD800x\"}",
      "{\"skip\":" + std::string(100000, ' ') + "[" + std::string(70000, '\n') + "]  ,\"name\":\"z\"}",
      "{\"count\":" + std::string(70000, '1') + "}",
      "{\"name\":\"a\"}" + std::string(100000, ' '),
      "{\"name\":\"a\"}" + std::string(100000, '\n') + "{",
  };
  for (const std::string& text : texts) {
    // The whole-text result is the yardstick, so this loop proves agreement, not wording;
    // ErrorTextsAndPositions pins the wording down.
    const std::string whole = sample_whole(text);
    // 1 << 20 is more than the longest text here, a little over 400000 bytes, so the last round
    // hands over everything at once.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      EXPECT_EQ(sample_streamed(text, piece), whole)
          << "piece " << piece << ", text: " << text.substr(0, 80);
    }
  }
  // Depth counting is the reader's, not the window's.
  const std::string deep = R"({"skip":)" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(,"name":"x"})";
  // With skipped values counted, 100000 levels run into the depth limit and both ways of reading
  // must give the same error. Without counting they all pass, leaving name x, count at its default
  // 0 and no tags.
  EXPECT_EQ(sample_streamed(deep, 7, {.skip_counts_depth = true}),
            sample_whole(deep, {.skip_counts_depth = true}));
  EXPECT_EQ(sample_streamed(deep, 7), "<ok> x 0");
}

// A look ahead reads on from the same place without moving the reader it
// came from, on a whole text and on a text in pieces.
TEST(JsonReader, LookaheadCountsWithoutMoving) {
  const std::string text = "{\"tags\":[\"a\",\n\"b\",\"c\"],\"name\":\"n\"}";
  // Counts the list with the look ahead, then reads the same list with the reader it came from.
  // The result joins the count, the size of the list read, its last tag and both offsets.
  auto count_then_read = [](Reader& r) {
    size_t seen = 0;
    std::vector<std::string> tags;
    std::string_view key;
    bool more = false;
    // These calls have to come first and in this order: they leave the reader just past the colon,
    // where the value starts.
    if (!r.enter_object() || !r.next_key(key, more) || !r.expect_colon()) return std::string("?");
    auto ahead = r.lookahead();
    if (ahead == nullptr) return std::string("no lookahead");
    if (!json::read_array(*ahead, [&](Reader& a) {
          ++seen;
          return a.skip_value();
        })) {
      return ahead->error().text();
    }
    // Had the look ahead moved r, this would meet the comma after the list instead of its opening
    // bracket.
    if (!read_value(r, tags)) return r.error().text();
    return std::to_string(seen) + " " + std::to_string(tags.size()) + " " + tags.back() + " " +
           std::to_string(ahead->offset()) + "=" + std::to_string(r.offset());
  };
  Reader whole(text);
  EXPECT_EQ(count_then_read(whole), "3 3 c 22=22");
  for (size_t piece : {1, 4}) {
    PieceSource source(text, piece);
    Reader streamed(source);
    EXPECT_EQ(count_then_read(streamed), "3 3 c 22=22");
  }
}

// Members may come in another order than declared, and an unknown name such as skip may appear
// twice without being a duplicate. Here count takes the lowest value of its type and port the
// highest.
TEST(JsonReader, RecordsReadObjectAndPositionalForms) {
  auto a = sample_record().parse(
      R"( {"tags":["x","y"],"name":"n\u00e9\uD83D\uDE00","count":-9223372036854775808,)"
      R"("port":65535,"flag":true,"opt":null,"skip":{"deep":[1,{"a":null}]},"skip":2} )");
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The pair D83D DE00 joins to one code point, 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
  // F0 9F 98 80 in UTF-8.
  EXPECT_EQ(a->name, "n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(a->count, INT64_MIN);
  EXPECT_EQ(a->port, 65535);
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(a->opt.has_value());

  // Positional: declared order, trailing optional fields keep their defaults.
  auto b = sample_record().parse(R"(["n", 7, 80])");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->name, "n");
  EXPECT_EQ(b->count, 7);
  EXPECT_EQ(b->port, 80);
  EXPECT_FALSE(b->flag);

  // Names match exactly: other case or extra bytes are unknown members.
  auto c = sample_record().parse(R"({"name":"n","Count":5,"count ":6,"opt":3})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->count, 0);
  EXPECT_EQ(c->opt, 3);
}

namespace {
struct Empty {};
// Serves two records below: a record knows the members it lists, not the whole struct, so struct
// Two can leave z out.
struct Three {
  int64_t x = 0, y = 0, z = 0;
};
}  // namespace

TEST(JsonReader, DenyUnknownListsTheFields) {
  static const json::Record<Three> three(
      "struct Three",
      {json::member<&Three::x>("x"), json::member<&Three::y>("y"), json::member<&Three::z>("z")},
      {.unknown = json::Unknown::deny});
  static const json::Record<Three> two("struct Two",
                                       {json::member<&Three::x>("x"), json::member<&Three::y>("y")},
                                       {.unknown = json::Unknown::deny});
  static const json::Record<Empty> none("struct Empty", {}, {.unknown = json::Unknown::deny});
  // A blank after the key is passed before the position is taken, the colon is not: {"a" ends at 4
  // and the blank makes it 5.
  EXPECT_EQ(three.parse(R"({"a" :1})").error().message(),
            "unknown field `a`, expected one of `x`, `y`, `z` at line 1 column 5");
  EXPECT_EQ(two.parse(R"({"a":1})").error().message(),
            "unknown field `a`, expected `x` or `y` at line 1 column 4");
  EXPECT_EQ(none.parse(R"({"a":1})").error().message(),
            "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_EQ(json::unknown_variant("Ping", {"hello_ok", "reject", "open"}),
            "unknown variant `Ping`, expected one of `hello_ok`, `reject`, `open`");
  EXPECT_EQ(json::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  // 9 is no index of the list, so finding 1 afterwards shows that read_variant set it. The index
  // is the place in the list passed in.
  size_t idx = 9;
  auto variant = [&](std::string_view text) {
    auto st = json::parse(text, [&](Reader& r) { return json::read_variant(r, {"ping", "pong"}, idx); });
    return st.ok() ? std::string("<ok>") : st.error().message();
  };
  EXPECT_EQ(variant(R"("pong")"), "<ok>");
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(variant(R"( "Ping")"), "unknown variant `Ping`, expected `ping` or `pong` at line 1 column 7");
  EXPECT_EQ(variant("5"), "invalid type: integer `5`, expected variant identifier at line 1 column 1");
}

TEST(JsonReader, CustomErrorsTakeThePositionOfTheEnclosingContainer) {
  struct Key {
    std::string key;
  };
  // A member can also be given as a name, a need and a read function. The function returns false
  // when it fails, and parse then reports the error set on the reader.
  static const json::Record<Key> rec(
      "struct Key", {{"Key", Need::optional, [](Reader& r, Key& k) {
                        if (!r.read_string(k.key)) return false;
                        if (k.key != "ok") return r.fail_custom("bad key: " + k.key);
                        return true;
                      }}});
  // Last member: the closing brace is read before the position is taken.
  EXPECT_EQ(rec.parse(R"({"Key":"no"})").error().message(), "bad key: no at line 1 column 12");
  // The value ends at 11 here; the blank is passed and the comma is not, which gives 12 again.
  EXPECT_EQ(rec.parse(R"({"Key":"no" ,"x":1})").error().message(),
            "bad key: no at line 1 column 12");
  // Without positions (fields filled from an already checked message).
  EXPECT_EQ(rec.parse(R"({"Key":"no"})", {.positions = false}).error().message(), "bad key: no");
  EXPECT_EQ(sample_error(R"({"name":"a","count":"5"})", {.positions = false}),
            "invalid type: string \"5\", expected i64");
}

// Tagged messages in array form: the tag is passed over, a short array names
// the variant, a long one counts the elements.
TEST(JsonReader, PositionalPrefixAndSurplusAsInvalidLength) {
  struct Ping {
    int64_t ts = 0;
  };
  // With positional_prefix = 1 the first array element is the tag and ts is read from the second.
  // Without surplus_invalid_length an extra element is reported as trailing characters, as Sample
  // does.
  static const json::Record<Ping> rec("struct variant ServerMsg::Ping",
                                      {json::member<&Ping::ts>("ts", Need::required)},
                                      {.positional_prefix = 1, .surplus_invalid_length = true});
  const ReaderOptions no_pos{.skip_counts_depth = true, .positions = false};
  auto ok = rec.parse(R"(["ping", -5])", no_pos);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ts, -5);
  // Neither length includes the tag: ["ping"] has 0, and in ["ping",1,[2],3] the elements 1, [2]
  // and 3 make 3.
  EXPECT_EQ(rec.parse(R"(["ping"])", no_pos).error().message(),
            "invalid length 0, expected struct variant ServerMsg::Ping with 1 element");
  EXPECT_EQ(rec.parse(R"(["ping",1,[2],3])", no_pos).error().message(),
            "invalid length 3, expected 1 element in sequence");
  EXPECT_EQ(rec.parse(R"({"t":"ping","ts":1.0})", no_pos).error().message(),
            "invalid type: floating point `1.0`, expected i64");
}

TEST(JsonReader, TaggedMessagesFindTheTagThenFillTheVariant) {
  struct Ping {
    int64_t ts = 0;
  };
  static const json::Record<Ping> ping("struct variant Msg::Ping",
                                       {json::member<&Ping::ts>("ts", Need::required)},
                                       {.positional_prefix = 1, .surplus_invalid_length = true});
  // Reads the line twice. scan_tagged goes through the whole text, checks its syntax and finds the
  // variant wherever the tag stands; ping.parse then fills the struct from the same text. Syntax
  // and tag errors therefore carry a position, while field errors do not, since the second parse
  // turns positions off.
  auto read = [](std::string_view line) -> std::string {
    // 99 lies outside the two names, so a value left unset could not pass for update, which is
    // index 0.
    size_t variant = 99;
    bool array_form = false;
    auto err = json::parse_detailed(line, [&](Reader& r) {
      return json::scan_tagged(r, "t", {"update", "ping"}, "internally tagged enum Msg", variant,
                               array_form);
    }, {.skip_counts_depth = true});
    if (err) return err->text();
    if (variant == 0) return "Update";
    auto v = ping.parse(line, {.skip_counts_depth = true, .positions = false});
    return v.ok() ? "Ping " + std::to_string(v->ts) : v.error().message();
  };
  // A repeated tag fails the scan, but x may appear twice, as the update case shows. In
  // {"t":"ping","x":[1,]} the tag is already known, yet the bad comma still fails the scan, at the
  // ] in byte 20.
  const std::vector<ErrorCase> cases = {
      {"{\"ts\":-5,\"t\":\"ping\"}\r\n", "Ping -5"},
      {R"(["ping",7])", "Ping 7"},
      {R"({"t":"update","x":[[{}]],"x":1})", "Update"},
      {R"(["update"])", "Update"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {R"({"t":"Ping"})", "unknown variant `Ping`, expected `update` or `ping` at line 1 column 11"},
      {R"({"t":"ping","t":"ping"})", "duplicate field `t` at line 1 column 15"},
      {R"({"x":1})", "missing field `t` at line 1 column 7"},
      {"[]", "missing field `t` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Msg at line 1 column 1"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":"ping","x":[1,]})", "trailing comma at line 1 column 20"},
      {R"({"t":"ping","ts":1} {})", "trailing characters at line 1 column 21"},
      // Field errors carry no position.
      {R"({"t":"ping"})", "missing field `ts`"},
      {R"({"t":"ping","ts":null})", "invalid type: unit value, expected i64"},
      {R"(["ping"])", "invalid length 0, expected struct variant Msg::Ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
  // The text before the brackets is 18 bytes and the object is level 1, so the 127th bracket opens
  // level 128, at byte 18 + 127 = 145.
  EXPECT_EQ(read(R"({"t":"update","x":)" + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 145");
}

namespace {
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

TEST(JsonReader, DepthLimitAndIterativeSkip) {
  // {"skip": takes 8 bytes, which explains the columns below: bracket 127 is byte 8 + 127 = 135,
  // and a million open brackets end at 1000008.
  const std::string deep = R"({"skip":)" + nested(1000000) + R"(,"name":"x"})";
  // Skipped members do not count: a million levels pass.
  auto a = sample_record().parse(deep);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->name, "x");
  // Counting every value: the 128th level (the object is the first) fails.
  EXPECT_EQ(sample_error(deep, {.skip_counts_depth = true}),
            "recursion limit exceeded at line 1 column 135");
  // Unterminated nesting ends cleanly too.
  EXPECT_EQ(sample_error(R"({"skip":)" + std::string(1000000, '[')),
            "EOF while parsing a list at line 1 column 1000008");
  // An open brace wants a key next, so the second brace, byte 10, ends the read and the rest are
  // never reached.
  EXPECT_EQ(sample_error(R"({"skip":)" + std::string(1000000, '{')),
            "key must be a string at line 1 column 10");

  // Values that are built count: 127 levels pass, 128 fail at the 128th '['.
  nlohmann::json v;
  // With no object around it the outermost list is level 1, so the failing column equals the
  // level, 128.
  EXPECT_TRUE(json::parse(nested(127), [&](Reader& r) { return json::read_any(r, v); }).ok());
  EXPECT_EQ(json::parse(nested(128), [&](Reader& r) { return json::read_any(r, v); })
                .error()
                .message(),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(json::parse(nested(1000000), [&](Reader& r) { return r.skip_value_counted(); })
                .error()
                .message(),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(json::parse(nested(1000000), [&](Reader& r) { return r.skip_value(); }).ok());
}

TEST(JsonReader, CountedSkipChecksLikeBuilding) {
  // The counted skip refuses what building a value refuses, which the plain
  // skip lets through (it only needs to find the value's end).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"([1e400])", "number out of range at line 1 column 6"},
      {R"([1,])", "trailing comma at line 1 column 4"},
  };
  // The wording differs as well: for [1,] the plain skip in the first table says expected value,
  // the counted one trailing comma.
  for (const auto& [input, expected] : cases) {
    auto st = json::parse(input, [](Reader& r) { return r.skip_value_counted(); });
    EXPECT_EQ(st.ok() ? "<ok>" : st.error().message(), expected) << input;
  }
  // The lone surrogate and the 1e400 refused above pass here, so a plain skip does not prove that
  // a value could be built.
  EXPECT_TRUE(json::parse(R"(["\uDC00",1e400])", [](Reader& r) { return r.skip_value(); }).ok());
}

// 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit integer holds, so it is
// kept as floating point. A repeated name is no error here, unlike a record's own members: a goes
// from {} to 7.
TEST(JsonReader, AnyValueKeepsNumberClassesAndLastOfRepeatedNames) {
  nlohmann::json v;
  auto st = json::parse(R"({"b":[1,-2,2.5,18446744073709551616,null,true,"s"],"a":{},"a":7})",
                        [&](Reader& r) { return json::read_any(r, v); });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(v["b"][0].is_number_unsigned());
  // is_number_integer is also true for unsigned numbers, so the second half is what shows that -2
  // is stored as signed.
  EXPECT_TRUE(v["b"][1].is_number_integer() && !v["b"][1].is_number_unsigned());
  EXPECT_TRUE(v["b"][2].is_number_float());
  EXPECT_TRUE(v["b"][3].is_number_float());
  EXPECT_EQ(v["a"], 7);
  std::string out;
  json::Writer w(out);
  json::write_any(w, v);
  // nlohmann::json keeps object members sorted by name, so a is written before b although the text
  // had b first.
  EXPECT_EQ(out, R"({"a":7,"b":[1,-2,2.5,1.8446744073709552e19,null,true,"s"]})");
}

TEST(JsonReader, CollectedMembersAreBuiltAndCounted) {
  struct Host {
    std::string os;
    std::map<std::string, nlohmann::json> other;
  };
  // The lambda is called at once, so set_collect has run before the static record can be used by a
  // parse.
  static const json::Record<Host> rec = [] {
    json::Record<Host> r("struct Hostinfo", {json::member<&Host::os>("OS")}, {.allow_array = false});
    // Called for a member that is not in the list, with the reader at its value, which it has to
    // read. Assigning through the index lets the last of two equal names win: x ends as 2, and
    // other holds 2 entries, not 3.
    r.set_collect([](Reader& rd, Host& h, std::string_view key) {
      nlohmann::json v;
      if (!json::read_any(rd, v)) return false;
      h.other[std::string(key)] = std::move(v);
      return true;
    });
    return r;
  }();
  auto h = rec.parse(R"({"Services":[{"Port":22}],"OS":"linux","x":1,"x":2})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->os, "linux");
  EXPECT_EQ(h->other.size(), 2u);
  EXPECT_EQ(h->other["x"], 2);
  EXPECT_EQ(h->other["Services"][0]["Port"], 22);
  EXPECT_EQ(rec.parse(R"({"OS":"a","OS":"b"})").error().message(),
            "duplicate field `OS` at line 1 column 14");
  // allow_array = false refuses the positional form before the bracket is passed, hence column 0.
  EXPECT_EQ(rec.parse("[]").error().message(),
            "invalid type: sequence, expected struct Hostinfo at line 1 column 0");
  // Collected values are built, so they count toward the depth where skipped ones do not: 8 bytes
  // plus 127 brackets is 135.
  EXPECT_EQ(rec.parse(R"({"deep":)" + std::string(127, '[') + std::string(127, ']') + "}")
                .error()
                .message(),
            "recursion limit exceeded at line 1 column 135");
}

TEST(JsonReader, MapsAndLists) {
  std::vector<std::pair<std::string, bool>> seen;
  auto st = json::parse(R"({"1":true,"a\nb":false})", [&](Reader& r) {
    // Keys arrive decoded, so a\nb holds a real line feed, and in the order of the text. The
    // callback has to read the value itself and returns false when that fails.
    return json::read_map(r, [&](Reader& rr, std::string_view k) {
      bool b;
      if (!rr.read_bool(b)) return false;
      seen.emplace_back(std::string(k), b);
      return true;
    });
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"1", true}, {"a\nb", false}}));
  std::vector<int64_t> list;
  auto bad = json::parse("[1,null]", [&](Reader& r) { return json::read_value(r, list); });
  EXPECT_EQ(bad.error().message(), "invalid type: unit value, expected i64 at line 1 column 7");
}

TEST(JsonWriter, CompactAndPretty) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("t", "ping").member("ts", -5).member("n", 7u).member("b", false).end_object();
  EXPECT_EQ(out, R"({"t":"ping","ts":-5,"n":7,"b":false})");

  out.clear();
  json::Writer p(out, json::Writer::Style::pretty);
  // Empty lists and objects stay on one line even in pretty style. Whole numbers keep a .0 that
  // marks them as floating point, 1e15 is written out while 1e30 uses an exponent, and -0.0 keeps
  // its sign.
  p.begin_object()
      .member("id", "1")
      .key("list").begin_array().i64(1).u64(2).end_array()
      .key("empty").begin_array().end_array()
      .key("obj").begin_object().end_object()
      .key("f").begin_array().f64(1.0).f64(0.1).f64(1e30).f64(1.5e-7).f64(1e15).f64(-0.0).end_array()
      .end_object();
  EXPECT_EQ(out,
            "{\n  \"id\": \"1\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {},\n  \"f\": [\n    1.0,\n    0.1,\n    1e30,\n    1.5e-7,\n"
            "    1000000000000000.0,\n    -0.0\n  ]\n}");

  out.clear();
  json::append_quoted(out, "q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xE4\xB8\xAD");
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xE4\xB8\xAD\"");
}

TEST(JsonReader, RoundTripsWriterStrings) {
  // All ASCII bytes, zero included, then x in place of each byte from 128 up, because a lone high
  // byte is not valid UTF-8 and the reader refuses it. Real multi-byte characters are added after
  // the loop.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c < 128 ? c : 'x'));
  all += "\xE4\xB8\xAD\xF0\x9F\x98\x80";
  std::string text;
  json::append_quoted(text, all);
  std::string back;
  ASSERT_TRUE(json::parse(text, [&](Reader& r) { return r.read_string(back); }).ok());
  EXPECT_EQ(back, all);
}
