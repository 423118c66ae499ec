// The front's own file: it composes the components, so it sees itself.
#include "window/server_window.h"
#include "window/dialogs/phones_dialog.h"
