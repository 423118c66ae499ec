#pragma once
#include <functional>
#include <string>

namespace drisk {

// Kinds: "info", "ok", "warn", "bad", "file", and "damage": a stored file
// found damaged or missing, shown as "bad" is. A face that acts on findings
// (counts them, notifies) goes by this kind, never by a line's wording. A
// sink must be safe to call from any thread, concurrently; the service calls
// it from every background thread.
using LogSink = std::function<void(const std::string& kind, const std::string& text)>;

inline constexpr const char* LOG_DAMAGE = "damage";

}  // namespace drisk
