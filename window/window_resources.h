#pragma once

namespace drisk::window {

// Registers the window's embedded files (the icon). The library is static,
// so the linker would otherwise drop the unreferenced resource data.
void init_window_resources();

}  // namespace drisk::window
