#pragma once
// One backup run of drisk-send: ask the server which of the walked files it
// needs (batches of at most 5000), send those, and end every connection.
// Work is shared among up to `jobs` connections through one queue, so a few
// large files and many small ones both keep every connection busy; a batch
// or file whose connection breaks goes back to the queue for the others.
#include "phone_client.h"
#include "progress.h"
#include "tree_walk.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace drisk::client {

inline constexpr int DEFAULT_SERVER_PORT = 48620;

struct ServerAddress {
    std::string host;
    int port = DEFAULT_SERVER_PORT;
};

struct RunSettings {
    ServerAddress server;
    std::string code;
    std::string device_name;
    int jobs = 1;
};

struct Failure {
    std::string path;    // the device path, or the local path for walk problems
    std::string reason;
};

struct RunReport {
    std::int64_t new_files = 0;
    std::int64_t changed = 0;
    std::int64_t same = 0;       // sent, and the server already held that content
    std::int64_t unchanged = 0;  // the check said the server has it; not sent
    std::int64_t checked = 0;    // entries the server answered in checks
    std::int64_t bytes = 0;      // content of new and changed files
    std::vector<Failure> failures;
    std::vector<std::string> changed_while_sent;
    std::string connection_problem;  // set when a connection broke during the run
};

// The run could not begin: the server refused the code, or could not be reached.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the backup. Throws RunError when the first connection fails; later
// connection failures end up in the report.
RunReport run_backup(const RunSettings& settings, const std::vector<LocalFile>& files, Progress& progress);

}  // namespace drisk::client
