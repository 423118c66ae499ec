#pragma once
// One face reaching into the other: refused.
#include "window/server_window.h"
