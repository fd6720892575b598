// QR codes drawn as text for a terminal.
#pragma once

#include <string>
#include <string_view>

namespace pemvo::agent {

// The QR code of `data` (ISO/IEC 18004, level M, smallest version, byte
// mode) with a quiet zone of 4 modules, two module rows per text line:
// " ", "▀", "▄" or "█" for neither, the upper, the lower or both modules
// filled. Colours are swapped for dark terminals: dark modules are drawn
// blank, light modules and the quiet zone filled; an odd last row is drawn
// above an unfilled one. Lines are joined by "\n" with none after the last.
// Empty when the data does not fit in a QR code.
std::string render_qr(std::string_view data);

}  // namespace pemvo::agent
