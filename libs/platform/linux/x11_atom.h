#pragma once

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

#include "lazy_x11.h"

namespace pemvo::platform {

// The atom of NAME, XCB_ATOM_NONE when the server does not answer.
inline xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

}  // namespace pemvo::platform
