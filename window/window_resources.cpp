#include "window/window_resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void init_resources_once() { Q_INIT_RESOURCE(window); }

namespace drisk::window {

void init_window_resources() { init_resources_once(); }

}  // namespace drisk::window
