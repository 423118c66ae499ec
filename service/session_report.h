#pragma once
// What a front end hears when a phone's session ends: done, or ended early.
// Refused connections (wrong code, no name) end before a device is known and
// are not reported.
#include "stats.h"

#include <chrono>
#include <functional>
#include <string>

namespace drisk {

struct SessionReport {
    std::string device;  // the cleaned device name: its folder's name
    std::string peer;    // the address it came from
    bool completed = false;
    Stats stats;
    std::chrono::system_clock::time_point ended;
};

// Called on the connection's thread; must be safe to call from any thread.
using SessionObserver = std::function<void(const SessionReport&)>;

}  // namespace drisk
