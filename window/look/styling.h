#pragma once
// The styling pass: colours every widget of the role registry from one
// palette. Runs on the window's thread only; any number of times, each run
// setting everything again.
#include "window/look/palettes.h"
#include "window/look/role_registry.h"

class QMenu;

namespace drisk::window {

void apply_styling(const RoleRegistry& roles, const Palette& palette);

// A menu that pops up from a button: a window of its own, which neither
// takes the window's palette nor is in the registry.
void style_menu(QMenu* menu, const Palette& palette);

}  // namespace drisk::window
