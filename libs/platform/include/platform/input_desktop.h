// Following the desktop that receives the user's input. Threads that
// capture the screen, list displays or inject input call this before they
// touch the desktop; `true` tells them to rebuild what they hold for it.
#pragma once

namespace pemvo::platform {

// Sets the calling thread to the current input desktop. True exactly when
// this call changed the thread's desktop (so the first successful call on a
// thread is true); false when it is already there or the input desktop
// cannot be reached (the thread stays where it was).
bool switch_to_input_desktop();

}  // namespace pemvo::platform
