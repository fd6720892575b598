#include "base/result.h"

#include <cstring>

namespace pemvo::base {

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

Error Error::from_code(std::error_code code) {
  // Same shape as the system's own error text, with the raw number kept so
  // that a user can look it up.
  return Error(code.message() + " (os error " + std::to_string(code.value()) + ")", code);
}

namespace {
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out;
  if (chain_.empty()) return out;
  out += chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const size_t causes = chain_.size() - 1;
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += '\n';
    if (causes == 1) {
      out += "    ";
      append_indented(out, chain_[i], "    ");
    } else {
      char num[32];  // room for any size_t
      std::snprintf(num, sizeof num, "%5zu: ", i - 1);
      out += num;
      append_indented(out, chain_[i], "       ");
    }
  }
  return out;
}

}  // namespace pemvo::base
