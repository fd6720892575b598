/*
 * Pulls typed values straight out of JSON text, token by token, without building a tree. Callers
 * step a Reader through a value: peek finds the next token, a read or skip method consumes it, and
 * containers are walked with enter, next and leave calls in that order. The text is either one
 * memory range or a window on a TextSource, which peek slides and grows so that the lexers can
 * work on plain pointers. The first failure sticks in the Reader, and an error raised without a
 * position can get one from the container around it. The functions near the end read arrays, maps,
 * tagged variants and records with those steps, and parse also rejects text left after the value.
 */
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/json.h"

#include "base/encoding.h"
#include "base/unicode.h"
#include "json_text.h"

namespace pemvo::base::json {

namespace {

// The EOF text depends on what was open when the input ran out: `[1` gives kEofList, while `[tru`
// and `[1,` give kEofValue because a value was due.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits, or -1.
inline int hex4(const char* p) {
  // Any -1 sets the sign bit of the OR, so one test covers all four digits. Four bytes must be
  // readable at p; callers check that first.
  int a = hex_val(p[0]), b = hex_val(p[1]), c = hex_val(p[2]), d = hex_val(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

std::string describe_number(const Number& n) {
  switch (n.cls) {
    case NumberClass::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case NumberClass::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case NumberClass::F64:
      // Leaves the switch so that the floating point text after it is the one that is returned.
      break;
  }
  return "floating point `" + describe_float(n.f) + "`";
}

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`". Zero names would leave a bare
// "one of ", so unknown_text handles that count itself.
std::string join_one_of(const std::string_view* names, size_t count) {
  std::string out;
  if (count == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (count == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

// Builds texts such as "unknown field `x`, expected `a` or `b`". With no names to offer, `none`
// takes the place of the "expected" part.
std::string unknown_text(std::string_view what, std::string_view name, const std::string_view* names,
                         size_t count, std::string_view none) {
  std::string out = "unknown ";
  out += what;
  out += " `";
  out += name;
  out += "`, ";
  if (count == 0) {
    out += none;
  } else {
    out += "expected ";
    out += join_one_of(names, count);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string ReadError::text() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected) {
  return unknown_text("field", name, expected.begin(), expected.size(), "there are no fields");
}
std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  return unknown_text("field", name, expected.data(), expected.size(), "there are no fields");
}
std::string unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> expected) {
  return unknown_text("variant", name, expected.begin(), expected.size(), "there are no variants");
}
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  return unknown_text("variant", name, expected.data(), expected.size(), "there are no variants");
}
std::string invalid_length(size_t n, std::string_view expecting) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expecting);
}
std::string elements_in_sequence(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Quotes a string for an error message so that control characters show as escapes instead of
// reaching the output raw. Other non-ASCII bytes are copied as they are, one by one, which keeps
// multi-byte sequences intact.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  char buf[16];
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '\0': out += "\\0"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '"': out += "\\\""; ++p; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++p;
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) are not printable.
    if (c == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", p[1]);
      out += buf;
      p += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++p;
  }
  out += '"';
  return out;
}

std::string describe_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // prints as "-0.0".
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) return out + "0.0";
  std::string digits;
  int point = 0;
  detail::shortest_digits(f, digits, point);
  const int length = static_cast<int>(digits.size());
  // `point` is where the decimal point falls within `digits`. Digits "5" with point -1 give 0.05,
  // "15" with point 4 give 1500.0, and "125" with point 2 give 12.5. Each branch leaves a fraction
  // part, so the text can't be mistaken for an integer.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// ---------------------------------------------------------------- reader core

Reader::Reader(std::string_view text, ReaderOptions options) : Reader(text, 0, options) {}

// Starts part way into a text but keeps begin_ at its front, so the lines and columns of later
// errors still count from the start of the whole text. An offset past the end is clamped to the
// end.
Reader::Reader(std::string_view text, size_t offset, ReaderOptions options)
    : begin_(text.data()),
      p_(text.data() + std::min(offset, text.size())),
      end_(text.data() + text.size()),
      options_(options),
      remaining_depth_(static_cast<int64_t>(options.max_depth) + 1) {}

// The window starts out empty with null pointers; the first peek finds nothing to read and calls
// refill, which allocates it.
Reader::Reader(TextSource& source, ReaderOptions options)
    : begin_(nullptr),
      p_(nullptr),
      end_(nullptr),
      options_(options),
      remaining_depth_(static_cast<int64_t>(options.max_depth) + 1) {
  source_ = &source;
}

Reader::Reader(std::unique_ptr<TextSource> owned, ReaderOptions options)
    : Reader(*owned, options) {
  // The delegated constructor has already stored a pointer to the source. Moving the unique_ptr
  // leaves the object where it is, so that pointer stays good for as long as this Reader lives.
  owned_source_ = std::move(owned);
}

// Gives a second Reader standing at the same offset, so a value can be examined without moving
// this one. A TextSource has to be restarted and read again up to that offset; when it can't
// restart, the result is null. The new Reader gets the same options but its own fresh depth count
// and error state.
std::unique_ptr<Reader> Reader::lookahead() const {
  if (source_ == nullptr) return std::make_unique<Reader>(text(), offset(), options_);
  auto restarted = source_->restart();
  if (restarted == nullptr) return nullptr;
  std::unique_ptr<Reader> r(new Reader(std::move(restarted), options_));
  const size_t target = offset();
  for (;;) {
    const size_t want = target - r->offset();
    const auto held = static_cast<size_t>(r->end_ - r->p_);
    if (held >= want) {
      r->p_ += want;
      break;
    }
    // Marking the whole window as read lets refill drop it, and refill counts its lines on the
    // way, so errors of the new Reader carry correct positions.
    r->p_ = r->end_;
    if (!r->refill()) break;
  }
  return r;
}

namespace {

// Room a reader on a TextSource starts with; a longer token doubles it.
constexpr size_t kSourceWindow = 64 * 1024;

inline bool ends_bare_token(char c) {
  switch (c) {
    case ' ': case '\n': case '\t': case '\r': case '"':
    case '{': case '}': case '[': case ']': case ',': case ':':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Makes room and reads more text from the source, keeping the bytes from p_ on. The buffer may
// move or be replaced, so any pointer or view into the old window is dead afterwards; callers must
// hold offsets from p_ instead. Returns false for plain text and once the source has ended.
bool Reader::refill() {
  if (source_ == nullptr || source_ended_) return false;
  // What has been read is dropped; its lines and the column it ends at stay
  // in the positions of later errors.
  const char* last_newline = nullptr;
  for (const char* q = begin_; q < p_; ++q) {
    q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(p_ - q)));
    if (q == nullptr) break;
    ++dropped_lines_;
    last_newline = q;
  }
  // Dropping "ab\ncde" adds one line and sets the column to 3. Without a newline the dropped bytes
  // extend the column already carried, since the same line goes on.
  dropped_column_ = last_newline != nullptr ? static_cast<size_t>(p_ - last_newline - 1)
                                            : dropped_column_ + static_cast<size_t>(p_ - begin_);
  dropped_ += static_cast<size_t>(p_ - begin_);
  const auto kept = static_cast<size_t>(end_ - p_);
  // A window with no read bytes to drop and no free space holds one token that is still
  // incomplete, so it has to double. In the other cases sliding the unread bytes to the front
  // gives enough room to read on.
  if (window_ == nullptr || kept == window_size_) {
    const size_t size = window_ == nullptr ? kSourceWindow : window_size_ * 2;
    auto grown = std::make_unique<char[]>(size);
    if (kept > 0) std::memcpy(grown.get(), p_, kept);
    window_ = std::move(grown);
    window_size_ = size;
  } else if (kept > 0 && p_ != window_.get()) {
    // memmove rather than memcpy, because the unread bytes may overlap the place they move to.
    std::memmove(window_.get(), p_, kept);
  }
  begin_ = p_ = window_.get();
  end_ = begin_ + kept;
  const size_t n = source_->read(window_.get() + kept, window_size_ - kept);
  if (n == 0) {
    // Remembered so that the source isn't read again after it reported its end, and so that
    // token_held stops asking for more.
    source_ended_ = true;
    return false;
  }
  end_ += n;
  return true;
}

// With p_ at the first byte of a token: reads on until the window holds all
// the lexers may look at. A string: to its closing quote, the first one after
// an even run of backslashes, and four bytes more (where a \u escape may
// still read when that quote is inside it, and then fails). Any other token:
// up to the byte that ends it.
bool Reader::token_held() {
  if (source_ended_) return true;
  const char first = *p_;
  if (first != '"' && ends_bare_token(first)) return true;
  // An offset and not a pointer, because refill can move the token. It also keeps bytes already
  // searched from being searched again after each refill.
  size_t scanned = 1;
  size_t quote = 0;  // offset of the closing quote, once found
  for (;;) {
    if (first != '"') {
      for (const char* q = p_ + scanned; q < end_; ++q) {
        if (ends_bare_token(*q)) return true;
      }
      scanned = static_cast<size_t>(end_ - p_);
    } else {
      while (quote == 0 && p_ + scanned < end_) {
        const char* q = static_cast<const char*>(
            std::memchr(p_ + scanned, '"', static_cast<size_t>(end_ - p_) - scanned));
        if (q == nullptr) {
          scanned = static_cast<size_t>(end_ - p_);
          break;
        }
        // The parity decides whether the quote is escaped: in `a\"` one backslash escapes it, in
        // `a\\"` two backslashes are an escaped backslash and the quote closes the string. The
        // count stops short of the opening quote at p_.
        size_t backslashes = 0;
        while (q - backslashes - 1 > p_ && q[-static_cast<ptrdiff_t>(backslashes) - 1] == '\\') {
          ++backslashes;
        }
        scanned = static_cast<size_t>(q - p_) + 1;
        if (backslashes % 2 == 0) quote = scanned - 1;
      }
      // quote + 1 bytes reach through the closing quote, and four more make quote + 5.
      if (quote != 0 && static_cast<size_t>(end_ - p_) >= quote + 5) return true;
    }
    if (!refill()) return false;
  }
}

int Reader::peek_source() {
  for (;;) {
    while (p_ < end_ && is_ws(*p_)) ++p_;
    if (p_ < end_) {
      // The result can be ignored: false means the source has ended, so the window's end is the
      // real end of the text and the lexers report it as such.
      token_held();
      break;
    }
    if (!refill()) break;
  }
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

// Records the first error only; later calls do nothing, so the innermost cause survives while
// callers unwind. Positions are worked out here by scanning for newlines, which costs nothing
// until something fails.
void Reader::set_error(std::string message, const char* at, bool positioned) {
  if (failed_) return;
  failed_ = true;
  error_.message = std::move(message);
  error_.has_position = false;
  if (positioned && options_.positions) {
    if (at > end_) at = end_;
    // Lines and a column dropped from a TextSource's window count too.
    size_t line = 1 + dropped_lines_;
    size_t column_base = dropped_column_;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
      q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(at - q)));
      if (q == nullptr) break;
      ++line;
      line_start = q + 1;
      // The carried column belongs to the line the window starts in; once a newline is passed,
      // columns count from that newline alone.
      column_base = 0;
    }
    error_.has_position = true;
    error_.line = static_cast<uint32_t>(line);
    error_.column = static_cast<uint32_t>(column_base + static_cast<size_t>(at - line_start));
  }
}

// Places the error at the bytes consumed so far, which suits a token that was read and then
// rejected. fail_at_next counts one byte more, to point at a byte that was only peeked at: in `[1
// 2]` the missing comma is reported at column 4, where the 2 stands.
bool Reader::fail_here(std::string message) {
  set_error(std::move(message), p_, true);
  return false;
}
bool Reader::fail_at_next(std::string message) {
  set_error(std::move(message), p_ < end_ ? p_ + 1 : end_, true);
  return false;
}
// For errors about meaning rather than syntax. It stays without a position until settle_position
// supplies one, and keeps none if no container around it does.
bool Reader::fail_custom(std::string message) {
  set_error(std::move(message), p_, false);
  return false;
}

// How many more element bytes may be charged once the text up to text_end is read. The allowance
// grows with the text: with 8 bytes per text byte and a slack of 100, offset 50 allows 500 in
// total, and 300 already charged leave 200. A rate of zero turns the limit off.
size_t Reader::element_room(size_t text_end) const {
  const uint64_t per = options_.element_bytes_per_text_byte;
  if (per == 0) return SIZE_MAX;
  const uint64_t allowed = per * text_end + options_.element_slack;
  return allowed > element_bytes_ ? static_cast<size_t>(allowed - element_bytes_) : 0;
}

// Checks before adding, so a refused charge leaves the running total as it was.
bool Reader::charge_bounded_elements(size_t bytes) {
  if (bytes > element_room(offset())) return fail_here(std::string(kElementsTooLarge));
  element_bytes_ += bytes;
  return true;
}

// Gives a position to an error raised by fail_custom; errors that already have one pass through
// unchanged. Container readers call it after a failed element, with their own closing bracket.
void Reader::settle_position(char close) {
  if (!failed_ || error_.has_position || !options_.positions) return;
  // Stop where the container's end would be read: past whitespace, past the
  // closing bracket if it is next, past a comma (and whitespace) in an array.
  const int c = peek();
  if (c == close) {
    ++p_;
  } else if (close == ']' && c == ',') {
    ++p_;
    peek();
  }
  // set_error ignores calls while failed_ is set, so the flag is cleared for the moment it takes
  // to store the same message again with a position.
  failed_ = false;
  std::string msg = std::move(error_.message);
  set_error(std::move(msg), p_, true);
}

// Skips whitespace and returns the next byte without consuming it, or -1 at the end. With a
// TextSource it also pulls the coming token into the window, so it must be called before a lexer
// runs and can invalidate views into the window.
int Reader::peek() {
  if (source_ != nullptr) return peek_source();
  while (p_ < end_ && is_ws(*p_)) ++p_;
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool Reader::eof_value_error() { return fail_at_next(kEofValue); }

// The count starts at max_depth + 1, so exactly max_depth containers can be open: with a limit of
// 2 it goes 3, 2, 1 and the third container fails. The failed step is undone, as that container
// was never entered.
bool Reader::enter_level() {
  if (--remaining_depth_ <= 0) {
    ++remaining_depth_;
    return fail_at_next("recursion limit exceeded");
  }
  return true;
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed before the check, so the error column is that of the wrong byte.
bool Reader::parse_ident(const char* rest) {
  for (const char* q = rest; *q != '\0'; ++q) {
    if (p_ == end_) return fail_here(kEofValue);
    if (*p_++ != *q) return fail_here("expected ident");
  }
  return true;
}

// Needs p_ on a minus sign or digit. With `skipping` only the grammar is checked: `out` is left
// alone, no range applies, and text that ends too early is an invalid number instead of an EOF
// error.
bool Reader::lex_number(Number& out, bool skipping) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail_here(skipping ? kInvalidNumber : kEofValue);
  char c = *p_++;
  uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    // JSON allows no leading zeros, so `01` is an error and not the number 1.
    if (p_ < end_ && is_digit(*p_)) return fail_at_next(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      auto d = static_cast<uint64_t>(*p_ - '0');
      if (!overflow) {
        // Tests before multiplying, so sig never wraps. With sig at 1844674407370955161 a next
        // digit 5 still fits and gives the largest uint64; a 6 overflows. The digits are still
        // consumed then, and the value is read as a double.
        if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail_at_next(skipping ? kInvalidNumber : kEofValue);
    if (!is_digit(*p_)) return fail_at_next(kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here(skipping ? kInvalidNumber : kEofValue);
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here(kInvalidNumber);
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (skipping) return true;
  if (!is_float) {
    if (!neg) {
      out.cls = NumberClass::U64;
      out.u = sig;
    } else {
      // Negates in unsigned arithmetic, which is defined for every value. 5 becomes -5, and 2^63
      // becomes the smallest int64. 0 stays 0, and 2^63 + 1 turns into a positive number, which is
      // how both are caught below.
      auto v = static_cast<int64_t>(0 - sig);
      if (v >= 0) {  // "-0" and values below the signed range become floats
        out.cls = NumberClass::F64;
        out.f = -static_cast<double>(sig);
      } else {
        out.cls = NumberClass::I64;
        out.i = v;
      }
    }
    return true;
  }
  out.cls = NumberClass::F64;
  double v = 0;
  auto res = std::from_chars(start, p_, v);
  // from_chars uses this one code for values too large and too small and leaves v unset, so the
  // text has to tell which it was.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    const char* q = start + (neg ? 1 : 0);
    long mag = 0;
    bool seen_nonzero = false;
    long leading_frac_zeros = 0;
    bool in_frac = false;
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        in_frac = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*q != '0') {
          seen_nonzero = true;
          if (!in_frac) mag = 1;
        } else if (in_frac) {
          ++leading_frac_zeros;
        }
      } else if (!in_frac) {
        ++mag;
      }
    }
    // mag is the power of ten just above the first nonzero digit: 3 for 123, 0 for 0.5, -2 for
    // 0.001. Added to the exponent it is far above zero for 1e400, which is an error, and far
    // below for 0.001e-400, which becomes zero.
    if (seen_nonzero && mag == 0) mag = -leading_frac_zeros;
    long exp = 0;
    if (q < p_) {
      ++q;
      bool eneg = false;
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      for (; q < p_; ++q) {
        // Stops growing well before `long` could overflow, even at 32 bits; an exponent that size
        // has settled the outcome already.
        if (exp < 100000000) exp = exp * 10 + (*q - '0');
      }
      if (eneg) exp = -exp;
    }
    if (seen_nonzero && mag + exp > 0) return fail_here("number out of range");
    v = 0;
  } else if (res.ec != std::errc() || std::isinf(v)) {
    return fail_here("number out of range");
  }
  // Puts the sign back on a value that underflowed to zero, so -1e-400 reads as -0.0.
  out.f = neg ? -std::fabs(v) : v;
  return true;
}

// After the opening quote. Returns the decoded text in `out`, a view of the
// input when there are no escapes, else of `buf`.
bool Reader::parse_string_body(std::string_view& out, std::string& buf) {
  const char* start = p_;
  // Set once a byte outside ASCII is seen, so that plain ASCII strings skip the UTF-8 check.
  bool high = false;
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      if (high && !is_valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    high |= c >= 0x80;
    ++p_;
  }
  // Reached at the first backslash, control character or end of text. The part already scanned is
  // copied as it is, and the loop below deals with whatever stopped the scan, including the
  // missing quote.
  buf.assign(start, static_cast<size_t>(p_ - start));
  for (;;) {
    if (p_ == end_) return fail_here(kEofString);
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      // Checked on the decoded text as a whole, since raw bytes and decoded escapes end up in the
      // same buffer.
      if (!is_valid_utf8(buf)) return fail_here("invalid unicode code point");
      out = buf;
      return true;
    }
    if (c < 0x20) {
      ++p_;
      return fail_here(kControlChar);
    }
    if (c != '\\') {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        ++p_;
      }
      buf.append(run, static_cast<size_t>(p_ - run));
      continue;
    }
    ++p_;
    if (p_ == end_) return fail_here(kEofString);
    char e = *p_++;
    switch (e) {
      case '"': buf.push_back('"'); break;
      case '\\': buf.push_back('\\'); break;
      case '/': buf.push_back('/'); break;
      case 'b': buf.push_back('\b'); break;
      case 'f': buf.push_back('\f'); break;
      case 'n': buf.push_back('\n'); break;
      case 'r': buf.push_back('\r'); break;
      case 't': buf.push_back('\t'); break;
      case 'u': {
        if (end_ - p_ < 4) {
          p_ = end_;
          return fail_here(kEofString);
        }
        int n = hex4(p_);
        p_ += 4;
        if (n < 0) return fail_here(kInvalidEscape);
        // A trailing surrogate can't come first, so it gets the same error as a leading one
        // without its partner.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(kLoneSurrogate);
        if (n < 0xD800 || n > 0xDBFF) {
          append_utf8(buf, static_cast<uint32_t>(n));
          break;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        if (p_ == end_) return fail_here(kEofString);
        if (*p_++ != '\\') return fail_here("unexpected end of hex escape");
        if (p_ == end_) return fail_here(kEofString);
        if (*p_++ != 'u') return fail_here("unexpected end of hex escape");
        if (end_ - p_ < 4) {
          p_ = end_;
          return fail_here(kEofString);
        }
        int n2 = hex4(p_);
        p_ += 4;
        if (n2 < 0) return fail_here(kInvalidEscape);
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneSurrogate);
        // Each half carries ten bits above an offset of 0x10000. D83D and DE00 give 0x3D << 10 =
        // 0xF400, or 0x200 makes 0xF600, and the sum is U+1F600.
        uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) |
                       static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
        append_utf8(buf, cp);
        break;
      }
      default:
        return fail_here(kInvalidEscape);
    }
  }
}

// After the opening quote; checks escapes and control characters only.
bool Reader::skip_string_body() {
  for (;;) {
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
      ++p_;
    }
    if (p_ == end_) return fail_here(kEofString);
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') return fail_here(kControlChar);
    if (p_ == end_) return fail_here(kEofString);
    char e = *p_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (end_ - p_ < 4) {
          p_ = end_;
          return fail_here(kEofString);
        }
        p_ += 4;
        // p_ moves past the digits before they are checked, so a bad escape is reported after its
        // fourth digit, as in parse_string_body. Surrogates are not paired up here.
        if (hex4(p_ - 4) < 0) return fail_here(kInvalidEscape);
        break;
      default:
        return fail_here(kInvalidEscape);
    }
  }
}

// ---------------------------------------------------------------- scalars

bool Reader::fail_invalid_type(std::string_view expecting) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return eof_value_error();
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "unit value";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view s;
      // Overwrites scratch_, so a view from an earlier read_str may no longer hold its text.
      if (!parse_string_body(s, scratch_)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!lex_number(n, false)) return false;
        found = describe_number(n);
        break;
      }
      return fail_at_next("expected value");
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expecting));
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    ++p_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++p_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_number(Number& out, std::string_view expecting) {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) return lex_number(out, false);
  return fail_invalid_type(expecting);
}

// Rejects anything lexed as a float, by its form and not its value: 1.0 fails, and so do -0 and
// integers outside the 64-bit range.
bool Reader::read_integer_token(Number& n, std::string_view expecting) {
  if (!read_number(n, expecting)) return false;
  if (n.cls == NumberClass::F64) {
    return fail_here("invalid type: " + describe_number(n) + ", expected " +
                     std::string(expecting));
  }
  return true;
}

// Shared range check for the integer readers. A number that isn't negative comes back in both s
// and u, where s is only meaningful if hi fits an int64; a negative one sets u to 0. The outputs
// are written only on success.
bool Reader::read_ranged(std::string_view expecting, int64_t lo, uint64_t hi, int64_t& s,
                         uint64_t& u) {
  Number n;
  if (!read_integer_token(n, expecting)) return false;
  if (n.cls == NumberClass::U64) {
    if (n.u > hi) {
      return fail_here("invalid value: " + describe_number(n) + ", expected " +
                       std::string(expecting));
    }
    u = n.u;
    s = static_cast<int64_t>(n.u);
    return true;
  }
  // lex_number uses I64 for negative values only, so the upper bound needs no test here. The
  // unsigned readers pass lo = 0 and thereby refuse every negative number.
  if (n.i < lo) {
    return fail_here("invalid value: " + describe_number(n) + ", expected " +
                     std::string(expecting));
  }
  s = n.i;
  u = 0;
  return true;
}

bool Reader::read_i64(int64_t& out, std::string_view expecting) {
  uint64_t u;
  return read_ranged(expecting, std::numeric_limits<int64_t>::min(),
                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), out, u);
}
bool Reader::read_i32(int32_t& out) {
  int64_t s;
  uint64_t u;
  if (!read_ranged("i32", std::numeric_limits<int32_t>::min(),
                   static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), s, u)) {
    return false;
  }
  out = static_cast<int32_t>(s);
  return true;
}
bool Reader::read_u64(uint64_t& out, std::string_view expecting) {
  int64_t s;
  return read_ranged(expecting, 0, std::numeric_limits<uint64_t>::max(), s, out);
}
bool Reader::read_u32(uint32_t& out) {
  int64_t s;
  uint64_t u;
  if (!read_ranged("u32", 0, std::numeric_limits<uint32_t>::max(), s, u)) return false;
  out = static_cast<uint32_t>(u);
  return true;
}
bool Reader::read_u16(uint16_t& out) {
  int64_t s;
  uint64_t u;
  if (!read_ranged("u16", 0, std::numeric_limits<uint16_t>::max(), s, u)) return false;
  out = static_cast<uint16_t>(u);
  return true;
}
bool Reader::read_u8(uint8_t& out) {
  int64_t s;
  uint64_t u;
  if (!read_ranged("u8", 0, std::numeric_limits<uint8_t>::max(), s, u)) return false;
  out = static_cast<uint8_t>(u);
  return true;
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  // Accepts integers too; those beyond 2^53 may be rounded on conversion.
  switch (n.cls) {
    case NumberClass::U64: out = static_cast<double>(n.u); break;
    case NumberClass::I64: out = static_cast<double>(n.i); break;
    case NumberClass::F64: out = n.f; break;
  }
  return true;
}

// Expects p_ on the opening quote and steps over it. The result views either the input or `buf`,
// depending on whether the string has escapes.
bool Reader::string_into(std::string_view& out, std::string& buf) {
  ++p_;
  return parse_string_body(out, buf);
}

// The view can point into the input window or scratch_, so it must be used or copied before the
// Reader goes on. read_string makes that copy.
bool Reader::read_str(std::string_view& out, std::string_view expecting) {
  if (peek() != '"') return fail_invalid_type(expecting);
  return string_into(out, scratch_);
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  std::string_view v;
  if (!read_str(v, expecting)) return false;
  out.assign(v.data(), v.size());
  return true;
}

// Returning true with is_null false means some other value, or the end of the text, is next and
// nothing but whitespace was consumed. The caller then reads the value as usual.
bool Reader::read_null_if_present(bool& is_null) {
  is_null = false;
  if (peek() != 'n') return true;
  ++p_;
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// ---------------------------------------------------------------- containers

bool Reader::enter_array(std::string_view expecting) {
  int c = peek();
  if (c != '[') return fail_invalid_type(expecting);
  if (!enter_level()) return false;
  ++p_;
  just_opened_ = true;
  return true;
}

bool Reader::next_element(bool& more) {
  bool first = just_opened_;
  // Cleared before the element is read, so that after a nested container closes, the outer one
  // expects a comma again.
  just_opened_ = false;
  int c = peek();
  if (c == ']') {
    // The bracket stays unread; leave_array consumes it and gives back the level.
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
    if (c < 0) return eof_value_error();
    if (c == ']') return fail_at_next("trailing comma");
    more = true;
    return true;
  }
  if (c < 0) return fail_at_next(kEofList);
  if (!first) return fail_at_next("expected `,` or `]`");
  // A comma right after the opening bracket also gets here, so for `[,1]` it is the element's
  // reader that fails on the comma.
  more = true;
  return true;
}

// Also serves callers that read a fixed number of elements without asking for another. Elements
// left over then show up as "trailing characters", and a lone comma before the bracket as
// "trailing comma".
bool Reader::leave_array() {
  int c = peek();
  if (c == ']') {
    ++p_;
    leave_level();
    return true;
  }
  if (c == ',') {
    ++p_;
    return fail_at_next(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c < 0) return fail_at_next(kEofList);
  return fail_at_next("trailing characters");
}

bool Reader::enter_object(std::string_view expecting) {
  int c = peek();
  if (c != '{') return fail_invalid_type(expecting);
  if (!enter_level()) return false;
  ++p_;
  just_opened_ = true;
  return true;
}

// Returns the key with p_ just after its closing quote; expect_colon must follow before the value
// is read. As in next_element, the closing bracket is left for leave_object.
bool Reader::next_key(std::string_view& key, bool& more) {
  bool first = just_opened_;
  just_opened_ = false;
  int c = peek();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c < 0) {
    return fail_at_next(kEofObject);
  } else if (!first) {
    return fail_at_next("expected `,` or `}`");
  }
  if (c == '"') {
    more = true;
    // Keys decode into their own buffer, so reading a string value doesn't overwrite an escaped
    // key. A key without escapes still points into the window, which the next peek may move.
    return string_into(key, key_scratch_);
  }
  if (c == '}') return fail_at_next("trailing comma");
  if (c < 0) return eof_value_error();
  return fail_at_next("key must be a string");
}

bool Reader::expect_colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c < 0) return fail_at_next(kEofObject);
  return fail_at_next("expected `:`");
}

bool Reader::leave_object() {
  int c = peek();
  if (c == '}') {
    ++p_;
    leave_level();
    return true;
  }
  if (c == ',') return fail_at_next("trailing comma");
  if (c < 0) return fail_at_next(kEofObject);
  return fail_at_next("trailing characters");
}

bool Reader::finish() {
  if (failed_) return false;
  if (peek() >= 0) return fail_at_next("trailing characters");
  return true;
}

// ---------------------------------------------------------------- skipping

bool Reader::skip_value() {
  return options_.skip_counts_depth ? skip_strict() : skip_lenient();
}
bool Reader::skip_value_counted() { return skip_strict(); }

// Passes over a value without building it and without a depth limit: the
// open containers live on a heap stack, one byte each.
bool Reader::skip_lenient() {
  stack_.clear();
  // The innermost open container, held outside stack_ while one of its values is read. It is
  // pushed only when that value opens a container, so flat arrays and objects never touch the
  // stack.
  char enclosing = 0;
  for (;;) {
    int c = peek();
    char frame = 0;
    switch (c) {
      case -1:
        return eof_value_error();
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++p_;
        if (!skip_string_body()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) stack_.push_back(enclosing);
        enclosing = 0;
        ++p_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          Number n;
          if (!lex_number(n, true)) return false;
          break;
        }
        return fail_at_next("expected value");
    }
    bool accept_comma;
    char fr;
    if (frame != 0) {
      // A container just opened may close at once or go on to its first value, but a comma is not
      // accepted yet.
      accept_comma = false;
      fr = frame;
    } else if (enclosing != 0) {
      accept_comma = true;
      fr = enclosing;
      enclosing = 0;
    } else if (!stack_.empty()) {
      accept_comma = true;
      fr = stack_.back();
      stack_.pop_back();
    } else {
      return true;
    }
    for (;;) {
      int d = peek();
      if (d == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((d == ']' && fr == '[') || (d == '}' && fr == '{')) {
        ++p_;
        // With no outer container left, the bracket just consumed ended the skipped value.
        // Otherwise the outer one continues and the loop looks for its comma or bracket, so `]]]`
        // is handled in one go.
        if (stack_.empty()) return true;
        fr = stack_.back();
        stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_at_next(fr == '[' ? kEofList : kEofObject);
      if (accept_comma) {
        return fail_at_next(fr == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;
    }
    // In an object a key and colon come before the next value, so they are passed over here and
    // the outer loop sees only values.
    if (fr == '{') {
      int d = peek();
      if (d < 0) return fail_at_next(kEofObject);
      if (d != '"') return fail_at_next("key must be a string");
      ++p_;
      if (!skip_string_body()) return false;
      d = peek();
      if (d < 0) return fail_at_next(kEofObject);
      if (d != ':') return fail_at_next("expected `:`");
      ++p_;
    }
    enclosing = fr;
  }
}

// Passes over a value the way reading it into a generic value would: strings
// and numbers are fully checked and every container counts against the depth
// limit. Iterative all the same.
bool Reader::skip_strict() {
  // Entries below `base` are not this call's. The value is complete once the stack is back at that
  // height, which for a scalar is at once.
  const size_t base = stack_.size();
  std::string_view sv;
  for (;;) {
    // A value.
    int c = peek();
    switch (c) {
      case -1:
        return eof_value_error();
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        // Decodes the string in full just to check it, and overwrites scratch_ while doing so.
        if (!string_into(sv, scratch_)) return false;
        break;
      case '[':
      case '{':
        if (!enter_level()) return false;
        ++p_;
        stack_.push_back(static_cast<char>(c));
        just_opened_ = true;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          Number n;
          if (!lex_number(n, false)) return false;
          break;
        }
        return fail_at_next("expected value");
    }
    // Close finished containers until one wants another value.
    for (;;) {
      if (stack_.size() == base) return true;
      bool more = false;
      if (stack_.back() == '[') {
        if (!next_element(more)) return false;
        if (more) break;
        // next_element stopped at the bracket. It is consumed here and the level given back below,
        // in place of a leave_array call.
        ++p_;
      } else {
        std::string_view key;
        if (!next_key(key, more)) return false;
        if (more) {
          if (!expect_colon()) return false;
          break;
        }
        ++p_;
      }
      leave_level();
      stack_.pop_back();
    }
  }
}

// ---------------------------------------------------------------- helpers

bool read_array(Reader& r, FunctionRef<bool(Reader&)> each, std::string_view expecting) {
  if (!r.enter_array(expecting)) return false;
  for (;;) {
    bool more = false;
    if (!r.next_element(more)) return false;
    if (!more) break;
    if (!each(r)) {
      // Only matters when `each` failed with fail_custom; a positioned error is left as it is.
      r.settle_position(']');
      return false;
    }
  }
  return r.leave_array();
}

bool read_map(Reader& r, FunctionRef<bool(Reader&, std::string_view)> each,
              std::string_view expecting) {
  if (!r.enter_object(expecting)) return false;
  std::string key;
  for (;;) {
    bool more = false;
    std::string_view k;
    if (!r.next_key(k, more)) return false;
    if (!more) break;
    // Copied before expect_colon, because that peeks and may move the window under the view. The
    // copy also stays valid while `each` reads the value; its storage is reused for the next key.
    key.assign(k.data(), k.size());
    if (!r.expect_colon()) return false;
    if (!each(r, key)) {
      r.settle_position('}');
      return false;
    }
  }
  return r.leave_object();
}

// Sets index to the place of the string in `names`, and leaves it alone when none matches. That
// error is placed just after the string's closing quote.
bool read_variant(Reader& r, std::initializer_list<std::string_view> names, size_t& index,
                  std::string_view expecting) {
  std::string_view v;
  if (!r.read_str(v, expecting)) return false;
  size_t i = 0;
  for (std::string_view n : names) {
    if (n == v) {
      index = i;
      return true;
    }
    ++i;
  }
  return r.fail_here(unknown_variant(v, names));
}

// Finds which variant a value has by its tag, skipping the rest. In array form the tag is the
// first element; in object form it may stand anywhere. On success r is past the whole value, so
// the other fields have to be read by a Reader that still stands in front of it.
bool scan_tagged(Reader& r, std::string_view tag, std::initializer_list<std::string_view> variants,
                 std::string_view expecting, size_t& variant, bool& array_form) {
  int c = r.peek();
  bool more = false;
  if (c == '[') {
    array_form = true;
    if (!r.enter_array(expecting) || !r.next_element(more)) return false;
    if (!more) {
      if (!r.leave_array()) return false;
      return r.fail_here(missing_field(tag));
    }
    if (!read_variant(r, variants, variant)) return false;
    for (;;) {
      if (!r.next_element(more)) return false;
      if (!more) break;
      if (!r.skip_value()) return false;
    }
    return r.leave_array();
  }
  if (c != '{') return r.fail_invalid_type(expecting);
  array_form = false;
  if (!r.enter_object(expecting)) return false;
  bool have = false;
  for (;;) {
    std::string_view key;
    if (!r.next_key(key, more)) return false;
    if (!more) break;
    if (key == tag) {
      // The scan goes on to the closing bracket after the tag is found, which is what lets a
      // second tag be noticed.
      if (have) {
        r.fail_custom(duplicate_field(tag));
        r.settle_position('}');
        return false;
      }
      have = true;
      if (!r.expect_colon() || !read_variant(r, variants, variant)) return false;
    } else if (!r.expect_colon() || !r.skip_value()) {
      return false;
    }
  }
  if (!r.leave_object()) return false;
  // Tested after the object is closed, so the error is positioned behind its bracket.
  if (!have) return r.fail_here(missing_field(tag));
  return true;
}

namespace {

std::string with_elements(std::string_view expecting, size_t n) {
  std::string out(expecting);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

bool read_object_form(Reader& r, const RecordSpec& s, void* obj) {
  if (!r.enter_object(s.expecting)) return false;
  // One bit per field, in four words of 64, so a spec can hold up to 256 fields. Field 70 uses bit
  // 6 of word 1.
  uint64_t seen[4] = {0, 0, 0, 0};
  const size_t n = s.field_count;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (!r.next_key(key, more)) return false;
    if (!more) break;
    // n stands for "no such field"; the search replaces it with the index of a match.
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view name = s.fields[i].name;
      if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
        idx = i;
        break;
      }
    }
    if (idx < n) {
      uint64_t bit = uint64_t{1} << (idx & 63);
      if ((seen[idx >> 6] & bit) != 0) {
        r.fail_custom(duplicate_field(s.fields[idx].name));
        r.settle_position('}');
        return false;
      }
      seen[idx >> 6] |= bit;
      if (!r.expect_colon()) return false;
      if (!s.invoke(s.fields[idx].fn, r, obj)) {
        r.settle_position('}');
        return false;
      }
      continue;
    }
    switch (s.unknown) {
      case Unknown::skip:
        if (!r.expect_colon() || !r.skip_value()) return false;
        break;
      case Unknown::deny: {
        std::vector<std::string_view> names;
        names.reserve(n);
        for (size_t i = 0; i < n; ++i) names.push_back(s.fields[i].name);
        // The text is built from the key before anything else is read, while the view is still
        // good.
        r.fail_custom(unknown_field(key, names));
        r.settle_position('}');
        return false;
      }
      case Unknown::collect: {
        // Copied for the same reason as in read_map: expect_colon may move the window.
        std::string k(key);
        if (!r.expect_colon()) return false;
        if (!s.collect_invoke(s.collect_fn, r, obj, k)) {
          r.settle_position('}');
          return false;
        }
        break;
      }
    }
  }
  if (!r.leave_object()) return false;
  // Checked in the order of the spec, not of the text, so with several required fields absent the
  // first one declared is named. Absent fields that aren't required leave obj untouched.
  for (size_t i = 0; i < n; ++i) {
    if (s.fields[i].need == Need::required && (seen[i >> 6] & (uint64_t{1} << (i & 63))) == 0) {
      return r.fail_here(missing_field(s.fields[i].name));
    }
  }
  return true;
}

bool read_array_form(Reader& r, const RecordSpec& s, void* obj) {
  if (!r.enter_array(s.expecting)) return false;
  bool more = true;
  // Passes over leading elements that are no fields of the record. If the array ends among them,
  // `more` stays false and the fields below all count as absent.
  for (size_t k = 0; k < s.positional_prefix; ++k) {
    if (!r.next_element(more)) return false;
    if (!more) break;
    if (!r.skip_value()) return false;
  }
  const size_t n = s.field_count;
  for (size_t i = 0; i < n; ++i) {
    if (more && !r.next_element(more)) return false;
    if (more) {
      if (!s.invoke(s.fields[i].fn, r, obj)) {
        r.settle_position(']');
        return false;
      }
    } else if (s.fields[i].need == Need::required) {
      // The length reported is the number of fields present: an array that ends after one of three
      // required fields gives "invalid length 1, expected ... with 3 elements".
      r.fail_custom(invalid_length(i, with_elements(s.expecting, n)));
      r.settle_position(']');
      return false;
    }
  }
  // Counts everything to the end so that the message can name the true length: five elements for
  // three fields give "invalid length 5, expected 3 elements in sequence". Without this option
  // leave_array rejects the first extra element.
  if (more && s.surplus_invalid_length) {
    size_t count = n;
    for (;;) {
      if (!r.next_element(more)) return false;
      if (!more) break;
      if (!r.skip_value()) return false;
      ++count;
    }
    if (count > n) {
      r.fail_custom(invalid_length(count, elements_in_sequence(n)));
      r.settle_position(']');
      return false;
    }
  }
  return r.leave_array();
}

}  // namespace

// Chooses the form by the first byte without consuming it. A form the spec doesn't allow is
// reported as an invalid type, like any other wrong value.
bool read_record(Reader& r, const RecordSpec& s, void* obj) {
  int c = r.peek();
  if (c == '{' && s.allow_object) return read_object_form(r, s, obj);
  if (c == '[' && s.allow_array) return read_array_form(r, s, obj);
  return r.fail_invalid_type(s.expecting);
}

namespace {

// Both signals count: fn may return true although the Reader failed, or false without recording
// why. The first returns the recorded error, the second gets a general "invalid value", so a
// failure can't come back as success or without a message.
std::optional<ReadError> parse_with(Reader& r, FunctionRef<bool(Reader&)> fn) {
  bool ok = fn(r);
  if (ok && !r.failed()) ok = r.finish();
  if (ok && !r.failed()) return std::nullopt;
  if (!r.failed()) r.fail_here("invalid value");
  return r.error();
}

}  // namespace

std::optional<ReadError> parse_detailed(std::string_view text, FunctionRef<bool(Reader&)> fn,
                                        ReaderOptions options) {
  Reader r(text, options);
  return parse_with(r, fn);
}

std::optional<ReadError> parse_detailed(TextSource& source, FunctionRef<bool(Reader&)> fn,
                                        ReaderOptions options) {
  Reader r(source, options);
  return parse_with(r, fn);
}

// Same as parse_detailed, but turns the error into a Status; an empty Status means the whole text
// was read.
Status parse(std::string_view text, FunctionRef<bool(Reader&)> fn, ReaderOptions options) {
  auto err = parse_detailed(text, fn, options);
  if (!err) return {};
  return err->to_error();
}

Status parse(TextSource& source, FunctionRef<bool(Reader&)> fn, ReaderOptions options) {
  auto err = parse_detailed(source, fn, options);
  if (!err) return {};
  return err->to_error();
}

}  // namespace pemvo::base::json
