// Handing work to the GLib main loop, the thread that owns GTK and WebKit.
#pragma once

#include <functional>

namespace pemvo::desktop {

// Runs `fn` on the main loop (the default main context) from any thread;
// never waits for it.
void post_to_main(std::function<void()> fn);

}  // namespace pemvo::desktop
