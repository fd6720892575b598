/*
 * Keeps the node's three private keys in a JSON file of hex texts, and parses the control server's
 * address. load_or_create_keys is the entry point for the keys: it reads the file through
 * parse_keys_file and key_from_hex, or generates keys and writes them with format_keys_file when
 * no file exists. Buffers that held the file's text are wiped after use. Both parsers first strip
 * Unicode white space from their input.
 */
#include "vpn_node/keys.h"

#include <cerrno>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/unicode.h"

namespace pemvo::vpn_node {

namespace {

// The key file's members as text; the texts are wiped when it goes.
struct KeysText {
  std::string machine;
  std::string node;
  std::string disco;
  // Copying is forbidden so that a second, unwiped copy of the key texts cannot arise by accident;
  // moving is kept so that a parsed value can be handed on.
  KeysText() = default;
  KeysText(const KeysText&) = delete;
  KeysText& operator=(const KeysText&) = delete;
  KeysText(KeysText&& other) noexcept = default;
  ~KeysText() {
    for (std::string* s : {&machine, &node, &disco}) {
      ts2021::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s->data()), s->size()));
    }
  }
};

// Built once, on first use, and shared by later calls. All three members are required, so a file
// lacking one is rejected rather than given an empty key.
const base::json::Record<KeysText>& keys_record() {
  namespace json = base::json;
  static const json::Record<KeysText> record(
      "struct KeysFile", {json::member<&KeysText::machine>("machine", json::Need::required),
                          json::member<&KeysText::node>("node", json::Need::required),
                          json::member<&KeysText::disco>("disco", json::Need::required)});
  return record;
}

// `text` without leading and trailing Unicode white space. Bytes that are
// not UTF-8 end the trimming there; the hex decoder then names them.
std::string_view trim_unicode_space(std::string_view text) {
  // Moves by whole characters, so a multi-byte space such as U+3000 is removed completely or not
  // at all.
  size_t begin = 0;
  while (begin < text.size()) {
    auto c = base::decode_utf8(text, begin);
    if (!c || !base::is_unicode_space(c->scalar)) break;
    begin += c->length;
  }
  text.remove_prefix(begin);
  // Characters from the end: step back to the start of the last one.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto c = base::decode_utf8(text, start);
    // The length test catches stray continuation bytes. If U+3000 (3 bytes) is followed by a lone
    // 0x80, stepping back reaches the lead byte with 4 bytes left while the character covers 3, so
    // trimming stops.
    if (!c || start + c->length != text.size() || !base::is_unicode_space(c->scalar)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

// The character that starts at `at` (the byte's place in the text), as the
// error shows it.
std::string char_at(std::string_view text, size_t at) {
  auto c = base::decode_utf8(text, at);
  // These three bytes are U+FFFD, the replacement character, so the error message stays valid
  // UTF-8.
  if (!c) return "\xEF\xBF\xBD";
  return std::string(text.substr(at, c->length));
}

}  // namespace

// Overwrites the private keys in place. The public keys can no longer be derived afterwards, so
// this belongs after the last use.
void NodeKeys::wipe() {
  ts2021::wipe(machine);
  ts2021::wipe(node);
  ts2021::wipe(disco);
}

// The order of the checks decides the message: 63 digits report an odd count, a wrong character
// reports its byte position after trimming, and 62 good digits reach the length check.
base::Result<Key32> key_from_hex(std::string_view text) {
  const std::string_view digits = trim_unicode_space(text);
  if (digits.size() % 2 != 0) return base::Error("Odd number of digits");
  for (size_t at = 0; at < digits.size(); ++at) {
    if (base::hex_digit_value(digits[at]) < 0) {
      return base::Error(fmt::format("Invalid character '{}' at position {}", char_at(digits, at), at));
    }
  }
  if (digits.size() != 2 * sizeof(Key32)) return base::Error("金鑰不是 32 bytes");
  Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) {
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167. The digits were
    // checked above, so neither value is negative here.
    key[i] = static_cast<std::uint8_t>(base::hex_digit_value(digits[2 * i]) << 4 |
                                       base::hex_digit_value(digits[2 * i + 1]));
  }
  return key;
}

base::Result<NodeKeys> parse_keys_file(std::string_view text) {
  base::Result<KeysText> parsed = keys_record().parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  NodeKeys keys;
  // Pairs each text with the key it fills, so the three share one decoding path. The first bad key
  // ends the parse, and the key texts are wiped by KeysText on either way out.
  for (auto [value, key] : {std::pair{&parsed->machine, &keys.machine}, std::pair{&parsed->node, &keys.node},
                            std::pair{&parsed->disco, &keys.disco}}) {
    base::Result<Key32> one = key_from_hex(*value);
    if (!one.ok()) return std::move(one).error();
    *key = *one;
    // The bytes are in `keys` by now; the temporary copy is cleared before the next round.
    ts2021::wipe(*one);
  }
  return keys;
}

// Writes the form that parse_keys_file reads, with the same three member names. The returned text
// holds the private keys in plain hex, so the caller has to wipe it.
std::string format_keys_file(const NodeKeys& keys) {
  std::string out;
  base::json::Writer w(out, base::json::Writer::Style::pretty);
  w.begin_object();
  w.key("machine");
  w.string(base::hex_encode(keys.machine.data(), keys.machine.size()));
  w.key("node");
  w.string(base::hex_encode(keys.node.data(), keys.node.size()));
  w.key("disco");
  w.string(base::hex_encode(keys.disco.data(), keys.disco.size()));
  w.end_object();
  return out;
}

// The fill order is part of the result when `random` is repeatable: swapping two lines would give
// the keys each other's bytes.
NodeKeys generate_node_keys(base::Random& random) {
  NodeKeys keys;
  random.fill(keys.machine);
  random.fill(keys.node);
  random.fill(keys.disco);
  return keys;
}

Key32 node_public_key(const NodeKeys& keys) { return ts2021::x25519_public(keys.node); }
Key32 disco_public_key(const NodeKeys& keys) { return ts2021::x25519_public(keys.disco); }

base::Result<NodeKeys> load_or_create_keys(const std::filesystem::path& path, base::Random& random) {
  // A second round happens only when another process creates the file between the failed read and
  // the write. The keys made here are then dropped and the other's are read, so both processes end
  // up with the same identity.
  for (;;) {
    base::Result<std::string> text = base::read_file(path);
    if (text.ok()) {
      base::Result<NodeKeys> keys = parse_keys_file(*text);
      // Wiped before the parse result is looked at, so a damaged file's text is cleared too.
      ts2021::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
      return keys;
    }
    // Only a missing file leads to new keys. An unreadable or malformed one is reported and left
    // alone, because replacing it would change the node's identity.
    if (text.error().code() != std::errc::no_such_file_or_directory) {
      return base::Error::from_code(text.error().code());
    }

    NodeKeys keys = generate_node_keys(random);
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return base::Error::from_code(ec);
    }
    std::string written = format_keys_file(keys);
    // Fails if the file already exists instead of overwriting it, which the retry depends on. Mode
    // 0600 limits access to the owner.
    base::Status st = base::write_file_new(path, written, 0600);
    ts2021::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(written.data()), written.size()));
    if (st.ok()) return keys;
    // Another process created the file first: its keys are the node's.
    if (st.error().code() != std::errc::file_exists) return base::Error::from_code(st.error().code());
  }
}

base::Result<control::ControlServer> parse_server_url(std::string_view text) {
  std::string_view server = trim_unicode_space(text);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  // Captures `server` by reference, so messages show the text after trimming.
  const auto bad_url = [&] { return base::Error(fmt::format("伺服器網址格式不對：{}", server)); };
  if (server.empty()) return bad_url();

  control::ControlServer out;
  std::string_view rest = server;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    out.tls = false;
  }
  if (rest.find('/') != std::string_view::npos) return bad_url();

  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  const size_t last = rest.rfind(':');
  if (last != std::string_view::npos) {
    // A lone colon starts a port. With several, the last one does so only right after a closing
    // bracket; an IPv6 address without brackets is therefore taken whole as the host. The `last >
    // 0` test guards the index.
    const bool single = rest.find(':') == last;
    if (single || (last > 0 && rest[last - 1] == ']')) {
      host = rest.substr(0, last);
      port_text = rest.substr(last + 1);
    }
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  out.host = std::string(host);
  // The scheme sets the default, which an explicit port then replaces.
  out.port = out.tls ? 443 : 80;

  if (port_text) {
    std::string_view digits = *port_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned long value = 0;
    bool good = !digits.empty();
    for (char c : digits) {
      // The limit is tested after each digit, so `value` cannot overflow however long the text is:
      // "70000" fails at its fifth digit. An empty port, as in "host:", is refused as well.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned long>(c - '0')) > 65535) {
        good = false;
        break;
      }
    }
    if (!good) return base::Error(fmt::format("埠不對：{}", *port_text));
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace pemvo::vpn_node
