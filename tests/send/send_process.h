#pragma once
// Runs the drisk-send program as a child process and collects what it says.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace drisk::test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    bool could_not_switch_user = false;  // as_user was refused by the system
};

// Runs `program` with `args` and exactly the environment `env`, optionally as
// another user (the caller must be root for that). Kills it after `limit`.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::optional<uid_t> as_user = std::nullopt,
                          std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace drisk::test
