// Free-form JSON values (members typed "any JSON value") held as
// nlohmann::json: null, boolean, number (unsigned for non-negative integers,
// signed for negative ones, float for fractions, exponents and out-of-range
// integers), string, array, object (ordered by member name; a repeated name
// keeps its last value).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/json_write.h"

namespace pemvo::base::json {

// Reads one value of any kind. Its arrays and objects count against the
// reader's depth limit (the value is built, not skipped).
bool read_any(Reader& r, nlohmann::json& out);
inline bool read_value(Reader& r, nlohmann::json& v) { return read_any(r, v); }

// Parses a whole text as one free-form value.
Result<nlohmann::json> parse_any(std::string_view text, ReaderOptions options = {});

// Writes a value; object members in the value's own (name) order. Floats as
// Writer::f64 writes them.
void write_any(Writer& w, const nlohmann::json& v);

}  // namespace pemvo::base::json
