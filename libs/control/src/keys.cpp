/*
 * Writes keys as a prefix chosen by KeyKind followed by hex digits, and reads them back, accepting
 * just the prefix of the kind asked for, so that a disco key is refused where a node key is
 * expected.
 */
#include "control/keys.h"

#include "base/encoding.h"

namespace pemvo::control {

std::string_view key_prefix(KeyKind kind) {
  switch (kind) {
    case KeyKind::node: return "nodekey:";
    case KeyKind::disco: return "discokey:";
    case KeyKind::machine: return "mkey:";
  }
  return "";
}

std::string format_key(KeyKind kind, const KeyBytes& key) {
  std::string out(key_prefix(kind));
  out += base::hex_encode(key.data(), key.size());
  return out;
}

base::Result<KeyBytes> parse_key(KeyKind kind, std::string_view text) {
  KeyBytes key{};
  // Must come before the prefix test, which would refuse empty text.
  if (text.empty()) return key;
  const std::string_view prefix = key_prefix(kind);
  if (text.starts_with(prefix) &&
      base::hex_decode_into(text.substr(prefix.size()), key.data(), key.size())) {
    return key;
  }
  // "bad nodekey: key: …": the prefix without its colon names the kind.
  std::string message = "bad ";
  message += prefix.substr(0, prefix.size() - 1);
  message += ": key: ";
  message += text;
  return base::Error(std::move(message));
}

}  // namespace pemvo::control
