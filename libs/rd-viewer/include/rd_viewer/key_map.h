// Translating the page's set-1 scan codes into the key codes a host of a
// given platform expects.
#pragma once

#include <cstdint>
#include <string_view>

#include "rd_core/input.h"

namespace pemvo::rd_viewer {

struct MappedKey {
  bool mapped = false;
  // The key code to send; meaningful only when mapped.
  uint32_t code = 0;
  bool operator==(const MappedKey&) const = default;
};

// `platform` is the host's own platform text, compared byte for byte:
// empty and "Windows" take the scan code itself, "Mac OS" and "Android"
// their own columns of the table, anything else the X11 column.
MappedKey map_key(uint32_t scan_code, std::string_view platform);

// map_key in the form the key-event builder takes for non-Windows hosts.
const rd_core::ForeignKeyTable& foreign_key_table();

}  // namespace pemvo::rd_viewer
