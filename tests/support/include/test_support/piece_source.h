// A text handed to a JSON reader a few bytes at a time, for checking that a
// reader on a TextSource reads as it would the whole text. Header only, so
// that fuzz targets can use it without the test support library.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/json.h"

namespace pemvo::test_support {

class PieceSource final : public base::json::TextSource {
 public:
  PieceSource(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  size_t read(char* dst, size_t cap) override {
    const size_t n = std::min({cap, piece_, text_.size() - at_});
    std::memcpy(dst, text_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::unique_ptr<base::json::TextSource> restart() const override {
    return std::make_unique<PieceSource>(text_, piece_);
  }

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace pemvo::test_support
