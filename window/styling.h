#pragma once
// The styling pass: colours every widget of the role registry from one
// palette. Runs on the window's thread only; any number of times, each run
// setting everything again.
#include "palettes.h"
#include "role_registry.h"

namespace drisk::window {

void apply_styling(const RoleRegistry& roles, const Palette& palette);

}  // namespace drisk::window
