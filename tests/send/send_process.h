#pragma once
// Runs the drisk-send program as a child process and collects what it says.
#include "scratch.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

// Whether `user` may access `path` for `mode` (R_OK, X_OK, ...), asked as
// that user in a child process. Nullopt when the system refused the switch.
std::optional<bool> user_can_access(uid_t user, const std::filesystem::path& path, int mode);

// A copy of a program in a fresh folder under /tmp, for running it as
// another user: the build folder may lie below a home folder that only its
// owner can enter (/root is 0700). Our programs link only system libraries,
// so a copy runs from anywhere.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::filesystem::path& program);
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace drisk::test
