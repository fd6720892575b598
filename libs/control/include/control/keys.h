// The three kinds of 32-byte public key of the control protocol and their
// text forms: "nodekey:", "discokey:" or "mkey:" and 64 hexadecimal digits.
// The empty text stands for the all-zero key (a key the server did not give).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::control {

using KeyBytes = std::array<uint8_t, 32>;

enum class KeyKind : uint8_t { node, disco, machine };

// "nodekey:", "discokey:", "mkey:".
std::string_view key_prefix(KeyKind kind);

// The prefix and 64 lower-case hexadecimal digits (also for the zero key).
std::string format_key(KeyKind kind, const KeyBytes& key);
// Empty text → zero key; otherwise the kind's own prefix (exact bytes) and 64
// hexadecimal digits of either case. Refusal: "bad nodekey: key: " (or
// "bad discokey: key: ", "bad mkey: key: ") followed by the text as received.
base::Result<KeyBytes> parse_key(KeyKind kind, std::string_view text);

// A key of one kind; the kinds do not convert into each other.
template <KeyKind K>
struct PublicKey {
  static constexpr KeyKind kind = K;
  KeyBytes bytes{};

  bool is_zero() const {
    for (uint8_t b : bytes)
      if (b != 0) return false;
    return true;
  }
  std::string text() const { return format_key(K, bytes); }
  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;
};

using NodePublicKey = PublicKey<KeyKind::node>;
using DiscoPublicKey = PublicKey<KeyKind::disco>;
using MachinePublicKey = PublicKey<KeyKind::machine>;

}  // namespace pemvo::control
