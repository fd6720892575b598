// The X11 client libraries, opened on first use: include this after any
// other xcb header; calls then read as usual.
#pragma once

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

// The static is built at the first call, and only once even when threads race for it. As the
// function is inline, the sources that include this header share one object.
inline SharedLibrary& libxcb() {
  static SharedLibrary library("libxcb.so.1");
  return library;
}
// Each extension sits behind its own accessor, so a caller that uses only core calls never
// constructs this object.
inline SharedLibrary& libxcb_shm() {
  static SharedLibrary library("libxcb-shm.so.0");
  return library;
}
inline SharedLibrary& libxcb_damage() {
  static SharedLibrary library("libxcb-damage.so.0");
  return library;
}
inline SharedLibrary& libxcb_randr() {
  static SharedLibrary library("libxcb-randr.so.0");
  return library;
}
inline SharedLibrary& libxcb_xtest() {
  static SharedLibrary library("libxcb-xtest.so.0");
  return library;
}
// This soname ends in .1, while the other extension libraries here end in .0.
inline SharedLibrary& libxcb_xkb() {
  static SharedLibrary library("libxcb-xkb.so.1");
  return library;
}

}  // namespace pemvo::platform::lazy

// These are object-like macros, so they replace the bare name wherever it appears later, a
// declaration in an xcb header included. Inside its own expansion the name is not expanded again,
// which lets the real declaration be reached.
#define xcb_change_keyboard_mapping PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_change_keyboard_mapping)
#define xcb_change_property PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_change_property)
#define xcb_change_window_attributes PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_change_window_attributes)
#define xcb_close_font PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_close_font)
// Never returns null: a failed connect still gives an object, which xcb_connection_has_error tells
// apart and xcb_disconnect must free.
#define xcb_connect PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_connect)
#define xcb_connection_has_error PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_connection_has_error)
// The result comes later as a SelectionNotify event; the data is then read from the named property
// with xcb_get_property.
#define xcb_convert_selection PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_convert_selection)
#define xcb_create_gc PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_create_gc)
#define xcb_create_window PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_create_window)
// Steps an iterator in place; the walk ends when its rem field reaches 0, and data must not be
// read after that.
#define xcb_depth_next PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_depth_next)
#define xcb_depth_visuals_iterator PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_depth_visuals_iterator)
#define xcb_destroy_window PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_destroy_window)
#define xcb_disconnect PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_disconnect)
// Requests wait in a client-side buffer. One that has no reply may stay there until this call, so
// flush before sleeping on the file descriptor.
#define xcb_flush PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_flush)
#define xcb_format_next PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_format_next)
#define xcb_free_gc PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_free_gc)
// Ids are made on the client, so one can be used in a create request without waiting for the
// server.
#define xcb_generate_id PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_generate_id)
#define xcb_get_atom_name PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_atom_name)
// The name is not null-terminated; take its size from xcb_get_atom_name_name_length.
#define xcb_get_atom_name_name PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_atom_name_name)
#define xcb_get_atom_name_name_length PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_atom_name_name_length)
// Like the other _reply calls, this blocks until the server answers and returns a malloc'ed block
// that the caller frees, or null on error.
#define xcb_get_atom_name_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_atom_name_reply)
// The result is cached and owned by the connection, so it must not be freed. Check its present
// field before sending requests of that extension.
#define xcb_get_extension_data PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_extension_data)
// Events may already be queued in memory while this descriptor shows nothing to read, so drain
// xcb_poll_for_event before polling it.
#define xcb_get_file_descriptor PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_file_descriptor)
#define xcb_get_image PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_image)
#define xcb_get_image_data PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_image_data)
#define xcb_get_image_data_length PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_image_data_length)
#define xcb_get_image_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_image_reply)
#define xcb_get_input_focus PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_input_focus)
#define xcb_get_input_focus_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_input_focus_reply)
#define xcb_get_keyboard_mapping PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_keyboard_mapping)
#define xcb_get_keyboard_mapping_keysyms PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_keyboard_mapping_keysyms)
// Counts keysyms over all the keycodes asked for. With 7 per keycode and a first keycode of 8,
// those of keycode 38 start at (38 - 8) * 7 = 210.
#define xcb_get_keyboard_mapping_keysyms_length PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_keyboard_mapping_keysyms_length)
#define xcb_get_keyboard_mapping_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_keyboard_mapping_reply)
#define xcb_get_modifier_mapping PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_modifier_mapping)
// Eight rows, one per modifier, of keycodes_per_modifier entries each; a 0 entry is an empty slot.
#define xcb_get_modifier_mapping_keycodes PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_modifier_mapping_keycodes)
#define xcb_get_modifier_mapping_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_modifier_mapping_reply)
#define xcb_get_property PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_property)
#define xcb_get_property_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_property_reply)
#define xcb_get_property_value PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_property_value)
// Measured in bytes, not items: five items of format 32 give 20.
#define xcb_get_property_value_length PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_property_value_length)
#define xcb_get_selection_owner PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_selection_owner)
#define xcb_get_selection_owner_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_selection_owner_reply)
#define xcb_get_setup PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_get_setup)
// The length is an 8-bit count, so one request draws at most 255 characters. Each character is two
// bytes, high byte first.
#define xcb_image_text_16 PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_image_text_16)
#define xcb_image_text_8 PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_image_text_8)
// With only_if_exists set, an unknown name yields atom 0 in the reply instead of a new atom.
#define xcb_intern_atom PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_intern_atom)
#define xcb_intern_atom_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_intern_atom_reply)
#define xcb_map_window PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_map_window)
#define xcb_open_font PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_open_font)
// An error of a _checked request is kept for xcb_request_check; for the plain form it turns up
// among the events.
#define xcb_open_font_checked PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_open_font_checked)
// Null means either no event or a broken connection, and only xcb_connection_has_error separates
// the two. A returned event is freed by the caller.
#define xcb_poll_for_event PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_poll_for_event)
#define xcb_poly_rectangle PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_poly_rectangle)
// The pixel data has to fit the server's maximum request length, so a large picture goes out in
// several strips.
#define xcb_put_image PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_put_image)
// Waits for the server to get past the request; null means success, and an error returned is freed
// by the caller.
#define xcb_request_check PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_request_check)
#define xcb_screen_allowed_depths_iterator PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_screen_allowed_depths_iterator)
#define xcb_screen_next PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_screen_next)
// The server reads a full 32 bytes from the event pointer, so a shorter event struct needs
// padding.
#define xcb_send_event PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_send_event)
// A request with a stale timestamp is ignored without an error; ask xcb_get_selection_owner
// afterwards to know whether it took.
#define xcb_set_selection_owner PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_set_selection_owner)
#define xcb_setup_pixmap_formats_iterator PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_setup_pixmap_formats_iterator)
#define xcb_setup_roots_iterator PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_setup_roots_iterator)
#define xcb_visualtype_next PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_visualtype_next)
// Blocks until an event arrives, and returns null once the connection is broken.
#define xcb_wait_for_event PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_wait_for_event)
#define xcb_warp_pointer PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb, xcb_warp_pointer)
// Checked because a server that cannot reach the segment, as over a remote connection, refuses
// only at this point.
#define xcb_shm_attach_checked PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_shm, xcb_shm_attach_checked)
#define xcb_shm_detach PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_shm, xcb_shm_detach)
#define xcb_shm_get_image PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_shm, xcb_shm_get_image)
#define xcb_shm_get_image_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_shm, xcb_shm_get_image_reply)
// This symbol is a data object, not a function, hence the other macro. xcb identifies the
// extension through this object, so callers need the library's own instance and not a copy.
#define xcb_shm_id PEMVO_LAZY_VARIABLE(::pemvo::platform::lazy::libxcb_shm, xcb_shm_id)
#define xcb_shm_query_version PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_shm, xcb_shm_query_version)
#define xcb_shm_query_version_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_shm, xcb_shm_query_version_reply)
#define xcb_damage_create_checked PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_damage, xcb_damage_create_checked)
#define xcb_damage_destroy PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_damage, xcb_damage_destroy)
#define xcb_damage_id PEMVO_LAZY_VARIABLE(::pemvo::platform::lazy::libxcb_damage, xcb_damage_id)
// The version exchange has to come before the other damage requests, since the server goes by the
// version the client announced.
#define xcb_damage_query_version PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_damage, xcb_damage_query_version)
#define xcb_damage_query_version_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_damage, xcb_damage_query_version_reply)
// At the non-empty report level no further notice comes until the damage has been subtracted, so
// skipping this silences later changes.
#define xcb_damage_subtract PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_damage, xcb_damage_subtract)
#define xcb_randr_get_monitors PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_randr, xcb_randr_get_monitors)
// Entries vary in size, as each is followed by its list of outputs; step with
// xcb_randr_monitor_info_next rather than indexing.
#define xcb_randr_get_monitors_monitors_iterator PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_randr, xcb_randr_get_monitors_monitors_iterator)
#define xcb_randr_get_monitors_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_randr, xcb_randr_get_monitors_reply)
#define xcb_randr_id PEMVO_LAZY_VARIABLE(::pemvo::platform::lazy::libxcb_randr, xcb_randr_id)
#define xcb_randr_monitor_info_next PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_randr, xcb_randr_monitor_info_next)
#define xcb_randr_query_version PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_randr, xcb_randr_query_version)
#define xcb_randr_query_version_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_randr, xcb_randr_query_version_reply)
#define xcb_test_fake_input PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_xtest, xcb_test_fake_input)
// The names say xcb_test while the library file is called xtest.
#define xcb_test_id PEMVO_LAZY_VARIABLE(::pemvo::platform::lazy::libxcb_xtest, xcb_test_id)
#define xcb_xkb_get_state PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_xkb, xcb_xkb_get_state)
#define xcb_xkb_get_state_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_xkb, xcb_xkb_get_state_reply)
// The server refuses other xkb requests from a client that has not made this one, so it goes
// before xcb_xkb_get_state.
#define xcb_xkb_use_extension PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_xkb, xcb_xkb_use_extension)
#define xcb_xkb_use_extension_reply PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libxcb_xkb, xcb_xkb_use_extension_reply)
