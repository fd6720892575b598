/*
 * Converts between ProtoTime and date-time text such as 2024-02-29T08:30:00+01:30. A missing time
 * is written as the first day of year 1, and that date or empty text reads back as missing.
 * Reading walks the text once from left to right with a cursor, checks each field's range, and
 * fills the DateTime after the whole text has been accepted. The offset is kept beside the local
 * time; neither direction converts to UTC.
 */
#include "control/proto_time.h"

#include <fmt/format.h>

namespace pemvo::control {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// 2024 and 2000 are leap years, 1900 is not.
bool leap_year(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; parse_time checks that first.
int days_in_month(int32_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// A cursor over the text that reads fixed-width digit fields.
class TimeText {
 public:
  explicit TimeText(std::string_view s) : s_(s) {}

  // On failure neither the position nor `out` changes. The subtraction cannot wrap because the
  // cursor never passes the end.
  bool digits(size_t n, int& out) {
    if (s_.size() - pos_ < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // The cast keeps bytes from 0x80 up positive, so -1 means the end and nothing else.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  // Call only after peek() has shown a byte, or the cursor would pass the end.
  void skip() { ++pos_; }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

base::Error bad(std::string_view what) {
  return base::Error(fmt::format("invalid date-time: {}", what));
}

}  // namespace

base::Result<std::string> format_time(const ProtoTime& t) {
  if (!t.time) return std::string(kZeroTime);
  const DateTime& d = *t.time;
  if (d.year < 0 || d.year > 9999) {
    return base::Error(fmt::format("year {} cannot be written as a date-time", d.year));
  }
  // The text form holds whole minutes and less than a day.
  if (d.offset_seconds % 60 != 0 || d.offset_seconds <= -86400 || d.offset_seconds >= 86400) {
    return base::Error(
        fmt::format("offset of {} seconds cannot be written as a date-time", d.offset_seconds));
  }
  if (d.nanosecond >= 1000000000) {
    return base::Error(fmt::format("{} nanoseconds cannot be written as a fraction", d.nanosecond));
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day,
                                d.hour, d.minute, d.second);
  if (d.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5000 becomes 000005000 and is written as
    // .000005. The trimming loop stops because the value is not 0.
    std::string frac = fmt::format("{:09}", d.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (d.offset_seconds == 0) {
    out += 'Z';
  } else {
    // Split without the sign, which is written separately: -5400 gives 90 minutes and so -01:30.
    const int32_t minutes = (d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", d.offset_seconds < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
  }
  return out;
}

base::Result<ProtoTime> parse_time(std::string_view text) {
  // For the year 1 date, the rest of the text is not looked at.
  if (text.empty() || (text.size() >= 10 && text.substr(0, 10) == kZeroTime.substr(0, 10))) {
    return ProtoTime{};
  }
  TimeText in(text);
  DateTime d;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > days_in_month(year, month)) return bad("day out of range");
  // Any one byte separates date and time.
  if (in.peek() < 0) return bad("expected a time after the date");
  in.skip();
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return bad("expected a time hh:mm:ss");
  }
  // Second 60 is let through for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return bad("time of day out of range");
  uint32_t nanos = 0;
  if (in.literal('.')) {
    int digits = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      // Digits after the ninth are dropped, which also keeps the value within 32 bits.
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(in.peek() - '0');
      ++digits;
      in.skip();
    }
    if (digits == 0) return bad("expected digits after the decimal point");
    // Scales a short fraction to nanoseconds: .5 gives 5 after one digit, then eight
    // multiplications make it 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  const int sign = in.peek();
  if (sign == 'Z' || sign == 'z') {
    in.skip();
  } else if (sign == '+' || sign == '-') {
    in.skip();
    int oh = 0, om = 0;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om)) {
      return bad("expected an offset ±hh:mm");
    }
    if (oh > 23 || om > 59) return bad("offset out of range");
    // -05:30 gives (5 * 60 + 30) * 60 * -1 = -19800.
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  } else {
    return bad("expected an offset (Z or ±hh:mm)");
  }
  if (!in.at_end()) return bad("text after the offset");
  d.year = year;
  d.month = static_cast<uint8_t>(month);
  d.day = static_cast<uint8_t>(day);
  d.hour = static_cast<uint8_t>(hour);
  d.minute = static_cast<uint8_t>(minute);
  d.second = static_cast<uint8_t>(second);
  d.nanosecond = nanos;
  d.offset_seconds = offset;
  return ProtoTime{d};
}

}  // namespace pemvo::control
