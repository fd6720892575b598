// Times of the control protocol. A time is either "no time" (written
// "0001-01-01T00:00:00Z") or an RFC 3339 date-time that keeps the offset and
// the nanoseconds it was sent with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::control {

struct DateTime {
  int32_t year = 1970;
  uint8_t month = 1;   // 1-12
  uint8_t day = 1;     // 1-31
  uint8_t hour = 0;    // 0-23
  uint8_t minute = 0;  // 0-59
  uint8_t second = 0;  // 0-60 (a leap second)
  uint32_t nanosecond = 0;
  // East of UTC, in seconds; text carries whole minutes only.
  int32_t offset_seconds = 0;

  bool operator==(const DateTime&) const = default;
};

struct ProtoTime {
  std::optional<DateTime> time;  // empty: no time

  bool operator==(const ProtoTime&) const = default;
};

// "0001-01-01T00:00:00Z" for no time; else YYYY-MM-DDThh:mm:ss, a fraction
// only when non-zero (trailing zeros dropped), and Z or ±hh:mm. Fails for a
// year outside 0000-9999 and for an offset with seconds or of a day or more.
base::Result<std::string> format_time(const ProtoTime& t);

// The empty text, and any text whose first ten bytes are "0001-01-01", read as
// no time; everything else must be a whole RFC 3339 date-time (any one
// separator byte between date and time; fraction digits past the ninth are
// dropped; an offset is required). Errors describe the first bad part.
base::Result<ProtoTime> parse_time(std::string_view text);

}  // namespace pemvo::control
