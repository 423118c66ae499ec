#pragma once
// Settings values as the window shows them. Nothing checks their types on
// load, so a hand-edited file may hold anything; the window shows it as text
// rather than failing.
#include "settings.h"

#include <string>

namespace drisk::window {

// A text value as it is; a number in decimal; null or missing as ""; any
// other value as its JSON text.
std::string text_of(const Settings& cfg, const char* key);

// The settings file's own idea of false: missing, false, null, zero, an
// empty text, array or object. Everything else is true.
bool truthy(const Settings& cfg, const char* key);

}  // namespace drisk::window
