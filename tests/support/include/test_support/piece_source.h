// A text handed to a JSON reader a few bytes at a time, for checking that a
// reader on a TextSource reads as it would the whole text, and, given
// `farthest`, how far into the text any of its restarts has read. Header
// only, so that fuzz targets can use it without the test support library.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/json.h"

namespace pemvo::test_support {

class PieceSource final : public base::json::TextSource {
 public:
  PieceSource(std::string_view text, size_t piece, size_t* farthest = nullptr)
      : text_(text), piece_(piece), farthest_(farthest) {}
  size_t read(char* dst, size_t cap) override {
    const size_t n = std::min({cap, piece_, text_.size() - at_});
    std::memcpy(dst, text_.data() + at_, n);
    at_ += n;
    if (farthest_) *farthest_ = std::max(*farthest_, at_);
    return n;
  }
  std::unique_ptr<base::json::TextSource> restart() const override {
    return std::make_unique<PieceSource>(text_, piece_, farthest_);
  }

 private:
  std::string_view text_;
  size_t piece_;
  size_t* farthest_;
  size_t at_ = 0;
};

}  // namespace pemvo::test_support
