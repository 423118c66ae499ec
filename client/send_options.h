#pragma once
// drisk-send's command line, and where its access code comes from.
#include "client/backup_run.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drisk::client {

// Parallel connections when --jobs is not given: the fastest setting in the
// benchmark campaign (bench/campaign.py --jobs 2,4,8,16): many small files
// gain most, as the server's disk syncs of several files then share one
// journal commit; 16 was no faster than 8. Each connection costs the server
// about 1 MiB of memory.
inline constexpr int DEFAULT_JOBS = 8;
inline constexpr int MAX_JOBS = 64;

struct SendOptions {
    std::vector<std::string> folders;
    std::string server;                          // HOST[:PORT]; empty with --discover
    bool discover = false;
    std::string discover_to = "255.255.255.255";  // where the discovery request goes
    std::string code_file;
    std::string name;                            // device name; empty: the host name
    int jobs = DEFAULT_JOBS;
    bool quiet = false;
};

struct ParsedOptions {
    std::optional<SendOptions> options;  // none: exit with `status`
    int status = 0;
};

// Parses the command line; prints help or usage errors itself (status 0 or 2).
ParsedOptions parse_send_options(int argc, char** argv);

// A bad option value or a missing access code: a usage error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "host", "host:port" or "1.2.3.4:5"; the port defaults to 48620.
ServerAddress parse_server_address(const std::string& text);

// The access code: from --code-file (its first line), else from the
// environment variable DRISK_CODE, else asked on the terminal without echo.
// Never from the command line, where other users could read it.
std::string read_access_code(const SendOptions& options, const std::string& server_label);

// The name that the server files this computer's backups under.
std::string default_device_name();

}  // namespace drisk::client
