#pragma once
// One backup run of drisk-send: walk the folders, ask the server which files
// it needs (in batches of 1000, below the protocol's 5000), send those, and
// end every connection.
//
// The walk, the handshake and the checks overlap: the first connection is
// made while the walk starts, and each batch is checked as soon as the walk
// has filled it. Work is shared among up to `jobs` connections through
// queues, so a few large files and many small ones both keep every
// connection busy; a batch or file whose connection breaks goes back to the
// queue for the others. Small runs use fewer connections than `jobs`: one per
// 8 files or 64 MiB sent, one per check batch.
#include "client/phone_client.h"
#include "client/progress.h"
#include "service/protocol.h"
#include "client/tree_walk.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace drisk::client {


struct ServerAddress {
    std::string host;
    int port = DEFAULT_PORT;
};

struct RunSettings {
    ServerAddress server;
    std::string code;
    std::string device_name;
    int jobs = 1;
    // A stop requested here ends the run after the checks and files in
    // flight; what was not sent is counted in RunReport::not_sent.
    std::stop_token stop;
};

struct Failure {
    std::string path;    // the device path, or the local path for walk problems
    std::string reason;
};

struct RunReport {
    WalkResult walk;             // totals and problems of the walk (no file list)
    std::int64_t new_files = 0;
    std::int64_t changed = 0;
    std::int64_t same = 0;       // sent, and the server already held that content
    std::int64_t unchanged = 0;  // the check said the server has it; not sent
    std::int64_t checked = 0;    // entries the server answered in checks
    std::int64_t bytes = 0;      // content of new and changed files
    std::vector<Failure> failures;  // walk problems first, then files in the order they failed
    std::vector<std::string> changed_while_sent;
    std::string connection_problem;  // set when a connection broke during the run
    // Files not stored because the connections to the server broke: one
    // count, not a line each, since they all failed for that one reason.
    std::int64_t lost = 0;
    bool stopped = false;            // a stop was requested
    bool walk_cut_short = false;     // the stop came before the walk had found every file
    std::int64_t not_sent = 0;       // files found but neither checked nor sent because of the stop
};

// The run could not begin. what() is a whole sentence for the person.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server refused the access code or the device name.
struct ServerRefused : RunError {
    using RunError::RunError;
};

// No server could be reached at the address (or none answered discovery).
struct ServerUnreachable : RunError {
    using RunError::RunError;
};

// What to tell someone whose server cannot be reached.
inline constexpr const char* UNREACHABLE_HINT = "Is the server running? Is the port open in its firewall?";

// Runs the backup of `folders` (checked with check_folders beforehand).
// Throws ServerRefused or ServerUnreachable when the first connection fails;
// later connection failures end up in the report.
RunReport run_backup(const RunSettings& settings, const std::vector<std::filesystem::path>& folders,
                     Progress& progress);

}  // namespace drisk::client
