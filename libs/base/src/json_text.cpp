/*
 * Turns a double into JSON number text. shortest_digits drops the sign and returns bare digits
 * plus the place of the decimal point; append_float_json handles the sign, zero and non-finite
 * values, then picks plain or exponent notation from that place.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace pemvo::base::json::detail {

void shortest_digits(double f, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  // d[.ddd]e±XX
  size_t e = text.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  point = exp + 1;
}

void append_float_json(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Done before the zero test so that negative zero keeps its sign, as -0.0.
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int kk = 0;
  shortest_digits(f, digits, kk);
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // value = digits * 10^k
  // 1500 has digits 15 and kk 4, so k is 2 and two zeros follow: 1500.0. 1e16 has kk 17 and takes
  // the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace pemvo::base::json::detail
