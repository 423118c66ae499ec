#pragma once
// A dialog reaching into the window that composes it: refused.
#include "window/look/palettes.h"
#include "window/server_window.h"
