/*
 * Encodes the bytes with libqrencode, then packs two module rows into each text line using
 * half-block characters.
 */
#include "rd/terminal_qr.h"

#include <qrencode.h>
#include "rd/lazy_qrencode.h"

namespace pemvo::agent {

std::string render_qr(std::string_view data) {
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()),
                                   reinterpret_cast<const unsigned char*>(data.data()), 0,
                                   QR_ECLEVEL_M);
  if (!code) return {};
  const int n = code->width;
  // Four quiet modules on each side: a width of 21 gives 29 rows, drawn as 15 lines.
  const int size = n + 8;
  // Filled = light: every quiet-zone module and every light module.
  auto filled = [&](int row, int col) {
    if (row >= size) return false;  // the blank row under an odd last row
    int y = row - 4, x = col - 4;
    if (y < 0 || x < 0 || y >= n || x >= n) return true;
    // Only bit 0 of a libqrencode module byte is its colour, 1 being dark; the other bits describe
    // the module's role.
    return (code->data[y * n + x] & 1) == 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    if (row) out += '\n';
    for (int col = 0; col < size; ++col) {
      bool up = filled(row, col), down = filled(row + 1, col);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

}  // namespace pemvo::agent
