// Files the file-drop tests write, read back and fill.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace pemvo::filedrop::test {

// `n` bytes that repeat only over long stretches; `seed` gives other bytes.
inline std::string pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) >> 2);
  return s;
}
inline void write(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}
inline std::string read(const std::filesystem::path& p) { return base::read_file(p).value_or("<missing>"); }

}  // namespace pemvo::filedrop::test
