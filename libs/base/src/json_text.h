// Number and string texts shared by the JSON reader and writer.
#pragma once

#include <string>
#include <string_view>

namespace pemvo::base::json::detail {

// Shortest round-trip digits of |f| (no leading zeros) and the decimal
// exponent `point` such that |f| = 0.DIGITS * 10^point. f must be finite and
// non-zero.
void shortest_digits(double f, std::string& digits, int& point);

// Appends f the way the writer shows numbers: "1.0", "0.001", "1e30",
// "1.5e-7"; non-finite values are written as null.
void append_float_json(std::string& out, double f);

}  // namespace pemvo::base::json::detail
