#pragma once
// Runs a helper program for its output, bounded in time. Safe on any thread:
// it touches no Qt object and no shared state.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace drisk::window {

// Starts argv[0], found through PATH and without a shell, with standard input
// from /dev/null. Collects its standard output; its error output is read and
// dropped so nothing of it reaches the terminal. Returns the output once the
// program has ended, whatever its exit status. Returns nullopt when it cannot
// be started, or is still running after `limit` (it is then killed, together
// with anything it started).
std::optional<std::string> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace drisk::window
