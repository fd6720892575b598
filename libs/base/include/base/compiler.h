// Compiler quirks, kept in one place.
#pragma once

// GCC 12 reports -Wmismatched-new-delete at the closing brace of some
// coroutines: it pairs the frame's release through the promise's sized
// operator delete with an allocation it no longer sees as the promise's own
// operator new (a false positive on the compiler-generated frame code).
// Wrap only the coroutine definitions it names, so the warning stays on for
// everything else.
#if defined(__GNUC__) && !defined(__clang__)
#define PEMVO_CORO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define PEMVO_CORO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define PEMVO_CORO_FRAME_WARNING_OFF
#define PEMVO_CORO_FRAME_WARNING_ON
#endif
