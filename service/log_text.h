#pragma once
// Text from a phone (device names, file paths) on its way into a log line.
#include <string>
#include <string_view>

namespace drisk {

// The text with everything that could forge or disturb a log line shown as
// a visible escape: C0 controls and DEL ("\n", "\r", "\t", "\x1b"), C1
// controls, the line and paragraph separators and the bidirectional
// embeddings, overrides and isolates ("\u202e"). Everything else, backslash
// included, stays as it is; the stored names are not touched.
std::string log_text(std::string_view text);

}  // namespace drisk
