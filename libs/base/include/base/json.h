// Strict JSON pull reader.
//
// The reader works on one contiguous text and reports errors with the
// conventional texts our peers and users already know ("missing field `x`",
// "invalid type: string \"x\", expected i64", "EOF while parsing a value",
// ...), each followed by " at line L column C" unless the reader was made
// without positions. Every method returns false on failure and leaves the
// error in the reader (the first error wins; later calls keep failing).
//
// Depth: at most `max_depth` arrays and objects may be open at once (the
// outermost counting as one); the next one fails with
// "recursion limit exceeded". Values passed over with skip_value() count only
// when `skip_counts_depth` is set (for messages that are taken in whole before
// their fields are looked at); otherwise they are passed over iteratively
// without any limit, so arbitrarily deep junk in an ignored member is fine.
//
// Records (a struct read from an object, or from an array in declared order)
// are read through a table of fields: see Field, Record and member<> below.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pemvo::base::json {

// A non-owning reference to a callable; cheap to pass, never stored.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A reading error: the message and, when the reader tracks them, the line
// (from 1) and column (bytes read on that line) where reading stopped.
struct ReadError {
  std::string message;
  bool has_position = false;
  uint32_t line = 0;
  uint32_t column = 0;

  // message, plus " at line L column C" when it has a position.
  std::string text() const;
  Error to_error() const { return Error(text()); }
};

struct ReaderOptions {
  // Arrays and objects that may be open at once.
  uint32_t max_depth = 127;
  // skip_value() validates fully and counts nesting (see the file comment).
  bool skip_counts_depth = false;
  // Errors carry " at line L column C". Off for texts whose fields are filled
  // from an already checked message, where positions would mislead.
  bool positions = true;
  // Bytes of list elements (vectors read with read_value) that each byte of
  // text read so far may make, beyond `element_slack`; 0 = no bound. A list
  // of tiny texts ("[{},{},…]") would otherwise make records hundreds of
  // times the size of its text. Over the bound: kElementsTooLarge.
  uint32_t element_bytes_per_text_byte = 0;
  size_t element_slack = size_t{1} << 20;
};

inline constexpr std::string_view kElementsTooLarge = "lists too large for the size of the text";

// The lexical class of a JSON number: digits alone (non-negative: U64,
// negative: I64), or with a fraction or exponent, or out of the 64-bit integer
// ranges, or "-0" (F64).
enum class NumberClass : uint8_t { U64, I64, F64 };
struct Number {
  NumberClass cls = NumberClass::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A text that arrives in pieces (e.g. as it is decompressed), for a reader
// that holds only a window of it: the value being read, not the whole text.
class TextSource {
 public:
  virtual ~TextSource() = default;
  // Copies up to `cap` (> 0) next bytes of the text to `dst`; 0 only at its end.
  virtual size_t read(char* dst, size_t cap) = 0;
  // A new source of the same text from its start (for lookahead()), or null
  // when there is none.
  virtual std::unique_ptr<TextSource> restart() const = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text, ReaderOptions options = {});
  // Starts reading at byte `offset` of `text` (positions still count from the
  // start of `text`).
  Reader(std::string_view text, size_t offset, ReaderOptions options);
  // Reads the text of `source`, which must outlive the reader. Reading and
  // errors are those of the whole text; views handed out (read_str, keys)
  // stay valid only until the next read, as always.
  explicit Reader(TextSource& source, ReaderOptions options = {});

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  const ReaderOptions& options() const { return options_; }
  // The text (of a reader on a TextSource: the part held now, from byte
  // offset() - (p - begin) of the whole text).
  std::string_view text() const { return {begin_, static_cast<size_t>(end_ - begin_)}; }
  // Bytes of the whole text before the next unread one.
  size_t offset() const { return dropped_ + static_cast<size_t>(p_ - begin_); }

  // A second reader at the same place with the same options and a depth of its
  // own, to look ahead (e.g. count a list before reading it) without moving
  // this one. On a TextSource it reads a restarted source from the start up
  // to here; null when the source cannot restart.
  std::unique_ptr<Reader> lookahead() const;

  // Skips whitespace; returns the next byte, or -1 at the end of the text.
  int peek();

  // ---- scalars. Each first skips whitespace. A value of another kind fails
  // with "invalid type: <what was found>, expected <expecting>"; an integer
  // outside the target range with "invalid value: integer `N`, expected i64".
  bool read_bool(bool& out);
  bool read_i64(int64_t& out, std::string_view expecting = "i64");
  bool read_i32(int32_t& out);
  bool read_u64(uint64_t& out, std::string_view expecting = "u64");
  bool read_u32(uint32_t& out);
  bool read_u16(uint16_t& out);
  bool read_u8(uint8_t& out);
  bool read_f64(double& out);
  bool read_number(Number& out, std::string_view expecting = "a number");
  bool read_string(std::string& out, std::string_view expecting = "a string");
  // As read_string, but the view stays valid only until the next read.
  bool read_str(std::string_view& out, std::string_view expecting = "a string");
  // For optional values: consumes `null` and sets is_null, or leaves any other
  // value in place. A value starting with 'n' that is not null is an error.
  bool read_null_if_present(bool& is_null);

  // ---- containers, pull style.
  bool enter_array(std::string_view expecting = "a sequence");
  // more = false at the closing bracket (not consumed).
  bool next_element(bool& more);
  // Consumes the closing bracket; anything else is "trailing characters".
  bool leave_array();
  bool enter_object(std::string_view expecting = "a map");
  // Reads the next member name (escapes decoded; the view is valid until the
  // next read) or more = false at the closing brace (not consumed). The colon
  // is read by expect_colon().
  bool next_key(std::string_view& key, bool& more);
  bool expect_colon();
  bool leave_object();

  // Passes over one value of any kind (see the file comment for depth).
  bool skip_value();
  // Passes over one value, validating it fully and counting its depth,
  // whatever the options say.
  bool skip_value_counted();

  // Only whitespace may follow: else "trailing characters".
  bool finish();

  // ---- errors. All return false so callers can `return r.fail_here(...)`.
  // At the current position (after what has been read).
  bool fail_here(std::string message);
  // At the next unread byte.
  bool fail_at_next(std::string message);
  // Without a position; the enclosing array, object or record adds the
  // position where it stops reading.
  bool fail_custom(std::string message);
  // "invalid type: <the value that follows>, expected <expecting>"; consumes
  // the offending scalar first, as the position of such errors is after it.
  bool fail_invalid_type(std::string_view expecting);

  // When the last error has no position yet, stop at the end of the current
  // container (`close` is ']' or '}') and give it the position there.
  void settle_position(char close);

  // Counts `bytes` of list elements against the element bound (see
  // ReaderOptions); fails with kElementsTooLarge once over it. Inline for
  // the common reader without a bound, which calls it per element.
  bool charge_elements(size_t bytes) {
    return options_.element_bytes_per_text_byte == 0 || charge_bounded_elements(bytes);
  }
  // Bytes of elements that may still be made once the text is read up to
  // byte `text_end` (e.g. to reserve a counted list); SIZE_MAX with no bound.
  size_t element_room(size_t text_end) const;

  // Internal: depth bookkeeping for containers read by helpers.
  bool enter_level();
  void leave_level() { ++remaining_depth_; }

 private:
  friend struct ReaderAccess;
  bool charge_bounded_elements(size_t bytes);
  bool eof_value_error();
  bool parse_ident(const char* rest);
  bool lex_number(Number& out, bool skipping);
  bool parse_string_body(std::string_view& out, std::string& buf);
  bool skip_string_body();
  bool read_ranged(std::string_view expecting, int64_t lo, uint64_t hi, int64_t& s, uint64_t& u);
  bool skip_lenient();
  bool skip_strict();
  bool read_integer_token(Number& n, std::string_view expecting);
  bool string_into(std::string_view& out, std::string& buf);
  void set_error(std::string message, const char* at, bool positioned);
  // A TextSource's text: peek() for a reader on one, which first makes sure
  // the next token (and the byte after it) is held.
  int peek_source();
  bool token_held();
  // Drops what has been read, makes room and reads more; false at the end.
  bool refill();
  Reader(std::unique_ptr<TextSource> owned, ReaderOptions options);

  const char* begin_;
  const char* p_;
  const char* end_;
  // Reading from a TextSource: its window, what was dropped before begin_
  // (bytes, lines, and the column begin_ is at), and whether it has ended.
  TextSource* source_ = nullptr;
  std::unique_ptr<TextSource> owned_source_;
  std::unique_ptr<char[]> window_;
  size_t window_size_ = 0;
  size_t dropped_ = 0;
  size_t dropped_lines_ = 0;
  size_t dropped_column_ = 0;
  bool source_ended_ = false;
  ReaderOptions options_;
  int64_t remaining_depth_;
  size_t element_bytes_ = 0;
  bool failed_ = false;
  ReadError error_;

  std::string scratch_;
  std::string key_scratch_;
  std::vector<char> stack_;
  bool just_opened_ = false;
};

// ---- conventional texts, for readers that raise them themselves.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown field `x`, expected one of `a`, `b`" ("expected `a`",
// "expected `a` or `b`", "there are no fields").
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected);
std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
// "invalid length N, expected <expecting>"
std::string invalid_length(size_t n, std::string_view expecting);
// "1 element in sequence" / "N elements in sequence"
std::string elements_in_sequence(size_t n);
// Describes a string as an unexpected value: string "a\"b" (debug form).
std::string describe_string(std::string_view s);
// Describes a float the way "floating point `1.0`" shows it (no exponent,
// always a decimal point for finite values).
std::string describe_float(double f);

// Reads a string naming one of `names` (exact bytes) and sets `index`; a
// string that names none fails with "unknown variant `x`, expected ...", any
// other kind with "invalid type: ..., expected <expecting>".
bool read_variant(Reader& r, std::initializer_list<std::string_view> names, size_t& index,
                  std::string_view expecting = "variant identifier");

// Internally tagged messages ({"t":"ping","ts":5}, or the array form
// ["ping",5]): passes over the whole value, finding the tag member `tag`
// anywhere among the members (or the first element of the array form), and
// reads it with read_variant. Every other value is passed over with
// skip_value(); give the reader skip_counts_depth when the whole message must
// be checked and counted first. Errors: "missing field `t`",
// "duplicate field `t`", "invalid type: ..., expected <expecting>" for a value
// that is neither object nor array, and read_variant's. The fields are then
// read by a second pass over the same text, e.g. with a Record using
// positional_prefix = 1 (the tag is an unknown member there).
bool scan_tagged(Reader& r, std::string_view tag, std::initializer_list<std::string_view> variants,
                 std::string_view expecting, size_t& variant, bool& array_form);

// ---- records.

enum class Need : uint8_t { optional, required };
enum class Unknown : uint8_t { skip, deny, collect };

// The untyped description of a record; Record<T> below builds one.
struct FieldSpec {
  std::string_view name;
  Need need = Need::optional;
  void (*fn)() = nullptr;  // the typed reader, erased
};
struct RecordSpec {
  // The expectation text for a value of the wrong kind: "struct Identity".
  std::string_view expecting;
  const FieldSpec* fields = nullptr;
  size_t field_count = 0;
  bool (*invoke)(void (*fn)(), Reader&, void* obj) = nullptr;
  Unknown unknown = Unknown::skip;
  // Unknown::collect: reads the value of a member that is not a field by
  // calling collect_invoke(collect_fn, reader, obj, name).
  void (*collect_fn)() = nullptr;
  bool (*collect_invoke)(void (*fn)(), Reader&, void* obj, std::string_view key) = nullptr;
  bool allow_object = true;
  bool allow_array = true;
  // Array form: leading elements passed over before the fields (e.g. a tag).
  uint8_t positional_prefix = 0;
  // Array form with more values than fields: "invalid length N, expected K
  // elements in sequence" instead of "trailing characters".
  bool surplus_invalid_length = false;
};

// Reads one record into `obj`. Object form: members matched by exact name;
// a field seen twice is "duplicate field"; other names are skipped, refused
// ("unknown field") or collected, and may repeat; absent required fields are
// "missing field" (first in declared order). Array form: values in declared
// order; absent trailing optional fields keep their value, an absent required
// one is "invalid length I, expected <expecting> with N elements".
bool read_record(Reader& r, const RecordSpec& spec, void* obj);

// Reads an array, calling `each` once per element with the reader at it.
bool read_array(Reader& r, FunctionRef<bool(Reader&)> each,
                std::string_view expecting = "a sequence");
// Reads an object as a map, calling `each` with the decoded member name (the
// colon consumed, the reader at the value).
bool read_map(Reader& r, FunctionRef<bool(Reader&, std::string_view key)> each,
              std::string_view expecting = "a map");

// Parses `text` as exactly one value read by `fn`, then requires only
// whitespace after it. Returns the reader's error text as the Error.
Status parse(std::string_view text, FunctionRef<bool(Reader&)> fn, ReaderOptions options = {});
// Same, returning the ReadError itself.
std::optional<ReadError> parse_detailed(std::string_view text, FunctionRef<bool(Reader&)> fn,
                                        ReaderOptions options = {});
// The same for the text of a TextSource.
Status parse(TextSource& source, FunctionRef<bool(Reader&)> fn, ReaderOptions options = {});
std::optional<ReadError> parse_detailed(TextSource& source, FunctionRef<bool(Reader&)> fn,
                                        ReaderOptions options = {});

// ---- typed reading of common member types (overloads used by member<>).
// Declare `bool read_value(Reader&, MyRecord&)` in MyRecord's own namespace
// to make member<>, vectors and optionals of it readable too.
inline bool read_value(Reader& r, std::string& v) { return r.read_string(v); }
inline bool read_value(Reader& r, bool& v) { return r.read_bool(v); }
inline bool read_value(Reader& r, int64_t& v) { return r.read_i64(v); }
inline bool read_value(Reader& r, int32_t& v) { return r.read_i32(v); }
inline bool read_value(Reader& r, uint64_t& v) { return r.read_u64(v); }
inline bool read_value(Reader& r, uint32_t& v) { return r.read_u32(v); }
inline bool read_value(Reader& r, uint16_t& v) { return r.read_u16(v); }
inline bool read_value(Reader& r, uint8_t& v) { return r.read_u8(v); }
inline bool read_value(Reader& r, double& v) { return r.read_f64(v); }
template <class T>
bool read_value(Reader& r, std::vector<T>& v) {
  v.clear();
  return read_array(r, [&v](Reader& rr) {
    return rr.charge_elements(sizeof(T)) && read_value(rr, v.emplace_back());
  });
}
// null → empty; anything else is read as T.
template <class T>
bool read_value(Reader& r, std::optional<T>& v) {
  bool is_null = false;
  if (!r.read_null_if_present(is_null)) return false;
  if (is_null) {
    v.reset();
    return true;
  }
  return read_value(r, v.emplace());
}

// A typed field of record T.
template <class T>
struct Field {
  std::string_view name;
  Need need;
  bool (*read)(Reader&, T&);
};

// A field bound to a data member, read by read_value():
//   json::member<&Identity::id>("id", json::Need::required)
template <auto M>
struct MemberClass;
template <class T, class V, V T::*M>
struct MemberClass<M> {
  using type = T;
};
template <auto M>
Field<typename MemberClass<M>::type> member(std::string_view name, Need need = Need::optional) {
  using T = typename MemberClass<M>::type;
  return {name, need, +[](Reader& r, T& obj) { return read_value(r, obj.*M); }};
}

struct RecordOptions {
  Unknown unknown = Unknown::skip;
  bool allow_object = true;
  bool allow_array = true;
  uint8_t positional_prefix = 0;
  bool surplus_invalid_length = false;
};

// A table of fields for record T; build once (e.g. a function-local static).
template <class T>
class Record {
 public:
  Record(std::string_view expecting, std::initializer_list<Field<T>> fields,
         RecordOptions options = {})
      : fields_(fields.size()) {
    assert(fields.size() <= 256 && "records hold at most 256 fields");
    size_t i = 0;
    for (const Field<T>& f : fields) {
      fields_[i++] = FieldSpec{f.name, f.need, reinterpret_cast<void (*)()>(f.read)};
    }
    spec_.expecting = expecting;
    spec_.fields = fields_.data();
    spec_.field_count = fields_.size();
    spec_.invoke = &invoke;
    spec_.unknown = options.unknown;
    spec_.allow_object = options.allow_object;
    spec_.allow_array = options.allow_array;
    spec_.positional_prefix = options.positional_prefix;
    spec_.surplus_invalid_length = options.surplus_invalid_length;
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // Moving keeps the field storage (and so spec().fields) where it is.
  Record(Record&&) noexcept = default;

  // Unknown::collect: `fn` reads the value of every member that is not a field.
  void set_collect(bool (*fn)(Reader&, T&, std::string_view key)) {
    spec_.unknown = Unknown::collect;
    spec_.collect_fn = reinterpret_cast<void (*)()>(fn);
    spec_.collect_invoke = &invoke_collect;
  }

  bool read(Reader& r, T& obj) const { return read_record(r, spec_, &obj); }
  const RecordSpec& spec() const { return spec_; }

  // Parses a whole text holding one record (only whitespace may follow).
  Result<T> parse(std::string_view text, ReaderOptions options = {}) const {
    T obj{};
    Status st = json::parse(text, [&](Reader& r) { return read(r, obj); }, options);
    if (!st.ok()) return std::move(st).error();
    return obj;
  }

 private:
  static bool invoke(void (*fn)(), Reader& r, void* obj) {
    return reinterpret_cast<bool (*)(Reader&, T&)>(fn)(r, *static_cast<T*>(obj));
  }
  static bool invoke_collect(void (*fn)(), Reader& r, void* obj, std::string_view key) {
    return reinterpret_cast<bool (*)(Reader&, T&, std::string_view)>(fn)(r, *static_cast<T*>(obj),
                                                                          key);
  }

  std::vector<FieldSpec> fields_;
  RecordSpec spec_;
};

}  // namespace pemvo::base::json
