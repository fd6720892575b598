#include "rd/terminal_qr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

namespace pemvo::agent {
namespace {

// Splits the picture into rows of module cells: true = filled.
std::vector<std::vector<bool>> modules_of(const std::string& picture) {
  std::vector<std::vector<bool>> rows;
  size_t start = 0;
  while (start <= picture.size()) {
    size_t nl = picture.find('\n', start);
    std::string line = picture.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::vector<bool> up, down;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        up.push_back(false);
        down.push_back(false);
        ++i;
        continue;
      }
      std::string g = line.substr(i, 3);
      EXPECT_TRUE(g == "█" || g == "▀" || g == "▄") << g;
      up.push_back(g == "█" || g == "▀");
      down.push_back(g == "█" || g == "▄");
      i += 3;
    }
    rows.push_back(up);
    rows.push_back(down);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

TEST(TerminalQr, ShapeAndQuietZone) {
  const std::string uri =
      "otpauth://totp/Pemvo%20Remoting:123456789?secret=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
      "&issuer=Pemvo%20Remoting&algorithm=SHA1&digits=6&period=30";
  ASSERT_EQ(uri.size(), 139u);
  std::string pic = render_qr(uri);
  ASSERT_FALSE(pic.empty());
  EXPECT_NE(pic.back(), '\n');
  auto rows = modules_of(pic);
  // 139 bytes at level M need version 8 (version 7 holds 122): 49 modules a side.
  const size_t n = 49;
  ASSERT_EQ(rows.size(), n + 8 + 1);  // the odd last row sits above an unfilled row
  EXPECT_EQ(std::count(pic.begin(), pic.end(), '\n') + 1, static_cast<long>((n + 9) / 2));
  for (const auto& r : rows) ASSERT_EQ(r.size(), n + 8);
  for (size_t c = 0; c < n + 8; ++c) {
    for (size_t q = 0; q < 4; ++q) {
      EXPECT_TRUE(rows[q][c]);
      EXPECT_TRUE(rows[n + 4 + q][c]);
      EXPECT_TRUE(rows[c][q]);
      EXPECT_TRUE(rows[c][n + 4 + q]);
    }
    EXPECT_FALSE(rows[n + 8][c]);
  }
  // The finder pattern's dark outer ring is drawn blank.
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_FALSE(rows[4][4 + k]);
    EXPECT_FALSE(rows[4 + k][4]);
  }
  EXPECT_TRUE(rows[5][5]);  // its light inner ring is filled
}

// A barcode reader decodes the picture painted filled = light, blank = dark.
TEST(TerminalQr, DecodesWithZbarimg) {
  testing::TempDir dir;
  for (const std::string& data :
       {std::string("otpauth://totp/Pemvo%20Remoting:987654321?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
                    "&issuer=Pemvo%20Remoting&algorithm=SHA1&digits=6&period=30"),
        std::string("x")}) {
    auto rows = modules_of(render_qr(data));
    const size_t scale = 6;
    const size_t w = rows[0].size() * scale, h = (rows.size() - 1) * scale;
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) pgm += rows[y / scale][x / scale] ? '\xff' : '\x00';
    auto file = dir / "qr.pgm";
    testing::write_file(file, pgm);
    int status = -1;
    std::string out = testing::run_capture("zbarimg --raw -q " + file.string() + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, data + "\n");
  }
}

}  // namespace
}  // namespace pemvo::agent
