/*
 * Turns a keyboard scan code into the key code that a host of a given platform takes. map_key
 * settles Pause first, then passes codes through for an empty platform name or the one in
 * kPeerPlatform, and sends the rest to from_table, a binary search in a constant table sorted by
 * scan code. foreign_key_table wraps map_key in the callable form that rd_core uses, turning an
 * unmapped result into an empty optional. Results depend on the arguments alone.
 */
#include "rd_viewer/key_map.h"

#include <algorithm>
#include <array>
#include <optional>

#include "rd_core/peer.h"

namespace pemvo::rd_viewer {

namespace {

// Zero could not mark a missing key, because it is a real code: scan 0x1E has the Mac code 0.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Pause has no row in the table and lies outside the 0xE000 to 0xE0FF range that map_key lets
// through, so map_key must test for it before either path.
constexpr uint32_t kPause = 0xE11D;
// What Pause becomes on hosts that take X11 key codes.
constexpr uint32_t kPauseCode = 127;

// One physical key: its scan code is the search key, and the other fields are the codes for the
// three kinds of host that need translation.
struct KeyRow {
  uint32_t scan;
  uint32_t x11;
  uint32_t mac;
  uint32_t android;
};

// Sorted by scan code. kNone: the platform has no such key. 0x29 (grave) on
// Android is 68, its own key code; 75 there would type an apostrophe.
constexpr std::array<KeyRow, 131> kRows = {{
    {0x01, 9, 53, 111},
    {0x02, 10, 18, 8},
    {0x03, 11, 19, 9},
    {0x04, 12, 20, 10},
    {0x05, 13, 21, 11},
    {0x06, 14, 23, 12},
    {0x07, 15, 22, 13},
    {0x08, 16, 26, 14},
    {0x09, 17, 28, 15},
    {0x0A, 18, 25, 16},
    {0x0B, 19, 29, 7},
    {0x0C, 20, 27, 69},
    {0x0D, 21, 24, 70},
    {0x0E, 22, 51, 67},
    {0x0F, 23, 48, 61},
    {0x10, 24, 12, 45},
    {0x11, 25, 13, 51},
    {0x12, 26, 14, 33},
    {0x13, 27, 15, 46},
    {0x14, 28, 17, 48},
    {0x15, 29, 16, 53},
    {0x16, 30, 32, 49},
    {0x17, 31, 34, 37},
    {0x18, 32, 31, 43},
    {0x19, 33, 35, 44},
    {0x1A, 34, 33, 71},
    {0x1B, 35, 30, 72},
    {0x1C, 36, 36, 66},
    {0x1D, 37, 59, 113},
    {0x1E, 38, 0, 29},
    {0x1F, 39, 1, 47},
    {0x20, 40, 2, 32},
    {0x21, 41, 3, 34},
    {0x22, 42, 5, 35},
    {0x23, 43, 4, 36},
    {0x24, 44, 38, 38},
    {0x25, 45, 40, 39},
    {0x26, 46, 37, 40},
    {0x27, 47, 41, 74},
    {0x28, 48, 39, 75},
    {0x29, 49, 50, 68},
    {0x2A, 50, 56, 59},
    {0x2B, 51, 42, 73},
    {0x2C, 52, 6, 54},
    {0x2D, 53, 7, 52},
    {0x2E, 54, 8, 31},
    {0x2F, 55, 9, 50},
    {0x30, 56, 11, 30},
    {0x31, 57, 45, 42},
    {0x32, 58, 46, 41},
    {0x33, 59, 43, 55},
    {0x34, 60, 47, 56},
    {0x35, 61, 44, 76},
    {0x36, 62, 60, 60},
    {0x37, 63, 67, kNone},
    {0x38, 64, 58, 57},
    {0x39, 65, 49, 62},
    {0x3A, 66, 57, 115},
    {0x3B, 67, 122, 131},
    {0x3C, 68, 120, 132},
    {0x3D, 69, 99, 133},
    {0x3E, 70, 118, 134},
    {0x3F, 71, 96, 135},
    {0x40, 72, 97, 136},
    {0x41, 73, 98, 137},
    {0x42, 74, 100, 138},
    {0x43, 75, 101, 139},
    {0x44, 76, 109, 140},
    {0x45, 77, 71, 143},
    {0x46, 78, kNone, 116},
    {0x47, 79, 89, kNone},
    {0x48, 80, 91, kNone},
    {0x49, 81, 92, kNone},
    {0x4A, 82, 78, kNone},
    {0x4B, 83, 86, kNone},
    {0x4C, 84, 87, kNone},
    {0x4D, 85, 88, kNone},
    {0x4E, 86, 69, kNone},
    {0x4F, 87, 83, kNone},
    {0x50, 88, 84, kNone},
    {0x51, 89, 85, kNone},
    {0x52, 90, 82, kNone},
    {0x53, 91, 65, kNone},
    {0x56, 94, 10, kNone},
    {0x57, 95, 103, 141},
    {0x58, 96, 111, 142},
    {0x59, 125, 81, kNone},
    {0x64, 191, 105, kNone},
    {0x65, 192, 107, kNone},
    {0x66, 193, 113, kNone},
    {0x67, 194, 106, kNone},
    {0x68, 195, 64, kNone},
    {0x69, 196, 79, kNone},
    {0x6A, 197, 80, kNone},
    {0x6B, 198, 90, kNone},
    {0x6C, 199, kNone, kNone},
    {0x6D, 200, kNone, kNone},
    {0x6E, 201, kNone, kNone},
    {0x70, 101, kNone, 218},
    {0x73, 97, 94, kNone},
    {0x76, 202, kNone, kNone},
    {0x77, 99, kNone, kNone},
    {0x78, 98, kNone, kNone},
    {0x79, 100, 104, kNone},
    {0x7B, 102, 102, kNone},
    {0x7D, 132, 93, kNone},
    {0x7E, 129, 95, kNone},
    {0x80, kNone, kNone, kNone},
    {0xF1, 131, kNone, kNone},
    {0xF2, 130, kNone, kNone},
    {0xE01C, 104, 76, kNone},
    {0xE01D, 105, 62, 114},
    {0xE020, 121, 74, kNone},
    {0xE02E, 122, 73, kNone},
    {0xE030, 123, 72, kNone},
    {0xE035, 106, 75, kNone},
    {0xE037, 107, kNone, 120},
    {0xE038, 108, 61, 58},
    {0xE047, 110, 115, 3},
    {0xE048, 111, 126, 19},
    {0xE049, 112, 116, 92},
    {0xE04B, 113, 123, 21},
    {0xE04D, 114, 124, 22},
    {0xE04F, 115, 119, 123},
    {0xE050, 116, 125, 20},
    {0xE051, 117, 121, 93},
    {0xE052, 118, 114, 124},
    {0xE053, 119, 117, 112},
    {0xE05B, 133, 55, 117},
    {0xE05C, 134, 54, kNone},
    {0xE05D, 135, 110, kNone},
}};

// from_table's binary search misses rows if the order is broken, so a row put in the wrong place
// stops the build. Equal scan codes would pass this check, and the search would then find only the
// first of them.
static_assert(std::is_sorted(kRows.begin(), kRows.end(),
                             [](const KeyRow& a, const KeyRow& b) { return a.scan < b.scan; }));

enum class Column { X11, Mac, Android };

// The two failures differ in their code. A scan without a row comes back unchanged, so 0x5A gives
// {false, 0x5A}; a row without a key for the column gives kNone, as 0x46 does on Mac.
MappedKey from_table(uint32_t scan, Column column) {
  auto it = std::lower_bound(kRows.begin(), kRows.end(), scan,
                             [](const KeyRow& r, uint32_t s) { return r.scan < s; });
  // lower_bound stops at the first row that is not smaller, which need not be a match: 0x54 lands
  // on the row for 0x56.
  if (it == kRows.end() || it->scan != scan) return {false, scan};
  const uint32_t code = column == Column::Mac       ? it->mac
                        : column == Column::Android ? it->android
                                                    : it->x11;
  if (code == kNone) return {false, kNone};
  return {true, code};
}

}  // namespace

// Platform names are compared exactly, letter case included. Any non-empty name that matches none
// of the three is treated as a host that takes X11 codes.
MappedKey map_key(uint32_t scan, std::string_view platform) {
  const bool mac = platform == "Mac OS";
  const bool android = platform == "Android";
  const bool windows = platform == rd_core::kPeerPlatform;
  if (scan == kPause) {
    if (platform.empty()) return {false, kPause};
    // Only hosts on the X11 path get a mapped Pause. The others receive the same code with mapped
    // set to false, so callers must look at the flag before using the code.
    return {!(mac || windows || android), kPauseCode};
  }
  if (platform.empty() || windows) {
    // No table is consulted here, so 0x5A passes although it has no row. 0x1D and 0xE01D count as
    // mapped; 0x1D0 does not, yet its code is still returned unchanged.
    return {scan < 256 || (scan >= 0xE000 && scan <= 0xE0FF), scan};
  }
  // For example, scan 0xE01D becomes 105 for X11, 62 for Mac and 114 for Android.
  return from_table(scan, mac ? Column::Mac : android ? Column::Android : Column::X11);
}

const rd_core::ForeignKeyTable& foreign_key_table() {
  // Built once on the first call; later calls return a reference to the same object. The callable
  // takes the platform before the scan code, the reverse of map_key.
  static const rd_core::ForeignKeyTable table = [](std::string_view platform,
                                                   uint32_t scan) -> std::optional<uint32_t> {
    const MappedKey m = map_key(scan, platform);
    if (!m.mapped) return std::nullopt;
    return m.code;
  };
  return table;
}

}  // namespace pemvo::rd_viewer
