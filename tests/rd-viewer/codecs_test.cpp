#include <gtest/gtest.h>

#include "rd_viewer/codecs.h"

namespace pemvo::rd_viewer {
namespace {

TEST(CodecStrings, FromTheKeyFramesOwnHeaders) {
  struct Case {
    uint8_t codec;
    std::vector<uint8_t> data;
    const char* expected;
  };
  const Case cases[] = {
      {1, {0x82, 0x49}, "vp09.00.10.08"},
      {1, {0xA2}, "vp09.01.10.08.03"},
      {1, {0x92}, "vp09.00.10.08"},  // profile 2
      {1, {0x49}, "vp09.00.10.08"},  // no frame marker
      {1, {}, "vp09.00.10.08"},
      {2, {0xA2}, "vp8"},
      // Temporal delimiter with size 0, then a sequence header of profile 1.
      {3, {0x12, 0x00, 0x0A, 0x0B, 0x20, 0x00, 0x00}, "av01.1.08M.08.0.000"},
      {3, {0x12, 0x00, 0x0A, 0x0B, 0x00, 0x00}, "av01.0.08M.08"},
      // An extension byte before the size; a two-byte size to skip.
      {3, {0x16, 0x55, 0x80, 0x01, 0x0A, 0x01, 0x20}, "av01.0.08M.08"},
      {3, {0x32, 0x00, 0x0A, 0x01, 0x40}, "av01.0.08M.08"},  // profile 2 is not 1
      {3, {0x30, 0x00}, "av01.0.08M.08"},                     // frame OBU without size
      {3, {0x08, 0x20}, "av01.1.08M.08.0.000"},               // sequence header without size
      {3, {0x12, 0x85}, "av01.0.08M.08"},                     // size runs past the end
      {3, {0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "av01.0.08M.08"},
      {4, {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xAA}, "avc1.42C01F"},
      {4, {0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28, 0x00}, "avc1.640028"},
      {4, {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x00}, "avc1.640033"},
      {4, {0x00, 0x00, 0x01, 0x67, 0x42, 0xC0}, "avc1.640033"},
      {4, {0x00, 0x00, 0x01}, "avc1.640033"},
      {5, {0x00}, "hvc1.1.6.L93.B0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(webcodecs_codec_string(c.codec, c.data), c.expected);
  }
}

}  // namespace
}  // namespace pemvo::rd_viewer
