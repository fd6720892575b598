#pragma once

namespace pemvo::platform {

// Whether the machine has a GPU that programs may render with (a render
// node of the kernel's direct rendering manager). Virtual machines, most
// containers and headless X servers have none.
bool gpu_render_node_present();

}  // namespace pemvo::platform
