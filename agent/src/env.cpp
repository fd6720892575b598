/*
 * Supplies the two sources an Env asks, either the live process or fixed values, as closures that
 * run on each request. Nothing is cached, so a process Env sees variables changed after it was
 * built. The UTF-8 check stands apart and uses no Env.
 */
#include "env.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace pemvo::agent {

Env Env::process() {
  return Env(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        // Copied at once, since a later setenv may change or free the text getenv points to.
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        char buf[HOST_NAME_MAX + 1] = {};
        // One byte is held back so that the zeroed buffer stays terminated even if a long name is
        // cut off.
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
        return std::string(buf);
      });
}

Env Env::fixed(std::map<std::string, std::string> vars, std::optional<std::string> kernel_host_name) {
  return Env(
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [kernel_host_name]() { return kernel_host_name; });
}

std::optional<std::string> Env::get_non_empty(const std::string& name) const {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Decodes each character in full. For C3 A9, n is 1 and cp starts as 3; the second byte makes it
// (3 << 6) | 29 hex, which is E9.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last byte needed, so a lone C3 at the end (0 + 1 >= 1) is rejected
    // before the loop reads past the text.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace pemvo::agent
