// Compiler quirks, kept in one place.
#pragma once

// GCC 12 may report -Wmaybe-uninitialized inside a coroutine for a temporary
// of its frame that holds a variant (a `co_return Result(...)`): it destroys
// the alternative that was never built on a path it cannot rule out (a false
// positive). Wrap only the coroutine it names, so the warning stays on for
// everything else. (The coroutine frame's -Wmismatched-new-delete false
// positive is turned off for GCC in the top CMakeLists.txt instead, as it can
// fire on any coroutine.)
#if defined(__GNUC__) && !defined(__clang__)
#define PEMVO_GCC_CORO_UNINIT_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define PEMVO_GCC_CORO_UNINIT_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define PEMVO_GCC_CORO_UNINIT_WARNING_OFF
#define PEMVO_GCC_CORO_UNINIT_WARNING_ON
#endif
