#pragma once
#include <functional>
#include <string>

namespace drisk {

// Kinds: "info", "ok", "warn", "bad", "file". A sink must be safe to call from
// any thread, concurrently; the service calls it from every background thread.
using LogSink = std::function<void(const std::string& kind, const std::string& text)>;

}  // namespace drisk
