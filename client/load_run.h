#pragma once
// drisk-load: many simulated phones in one process, for measuring the
// server rather than the senders. Each phone has its own device name, its
// own connection and, towards a loopback server, its own source address
// (127.0.0.2, 127.0.0.3, ...), so that the server's limits per address see
// as many hosts as phones. Each checks its files in one batch and then sends
// them one by one, with the same PhoneClient that drisk-send uses.
//
// The content of every file is made in memory from a seed and hashed before
// the clock starts: while timed, the load reads no disk and hashes nothing.
// Every answer is checked: the check must ask for every file and every
// upload must answer "new"; anything else is a failure of the run.
#include "client/phone_client.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drisk::client {

struct LoadSettings {
    std::string host = "127.0.0.1";  // an IPv4 address
    int port = 0;
    std::string code;
    int phones = 1;
    int files = 1;                    // per phone
    std::int64_t min_size = 4096;     // file sizes, uniform in [min_size, max_size]
    std::int64_t max_size = 65536;
    std::uint64_t seed = 1;
    std::string name_prefix = "Load";  // phone i is name_prefix + i, three digits at least
    bool own_sources = true;           // a source address per phone, when the server is on loopback
    std::chrono::seconds timeout = std::chrono::seconds(300);
};

struct LoadFile {
    std::string path;  // the device path
    std::int64_t offset = 0;  // where its content lies in the plan's memory file
    std::string_view content;  // that content, mapped
    Sha256Digest digest{};
    std::int64_t mtime_ms = 0;
};

struct LoadPhone {
    std::string device;
    std::string source;  // empty: the system chooses
    std::vector<LoadFile> files;
    std::vector<std::vector<CheckEntry>> checks;  // the files' check entries in batches, in order
};

// The phones and their files, content made and hashed (not timed). All
// content lies in one memory file (memfd), from which the phones send by
// sendfile(2): sending costs this process no copy of the bytes, which on a
// virtual machine is most of what a sender spends.
class LoadPlan {
public:
    explicit LoadPlan(const LoadSettings& settings);  // throws std::system_error
    ~LoadPlan();
    LoadPlan(const LoadPlan&) = delete;
    LoadPlan& operator=(const LoadPlan&) = delete;

    const std::vector<LoadPhone>& phones() const { return phones_; }
    int content_fd() const { return fd_; }

private:
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::vector<LoadPhone> phones_;
};

struct LoadFailure {
    std::string device;
    std::string path;    // empty when the failure is the phone's, not one file's
    std::string reason;
};

struct LoadReport {
    double seconds = 0;      // from the start signal to the last phone's end
    double cpu_seconds = 0;  // this process's user + system CPU over that time
    std::int64_t files = 0;  // answered as expected
    std::int64_t bytes = 0;  // of those files
    std::vector<double> latencies;     // seconds from the digest sent to the answer read, sorted
    std::vector<double> phone_seconds;  // each phone's time from the start to its end answered
    std::vector<LoadFailure> failures;
    std::int64_t connect_retries = 0;  // connections closed before the handshake and tried again
};

// Runs every phone at once, each on a thread of its own started before the
// clock. Failures end up in the report; nothing here throws for them.
LoadReport run_load(const LoadSettings& settings, const LoadPlan& plan);

// Compares every stored file below `backup_dir` with its content and time;
// the differences as failures. Not timed.
std::vector<LoadFailure> verify_stored(const std::filesystem::path& backup_dir, const std::vector<LoadPhone>& phones);

// The value below which a share `q` (0..1) of the sorted `values` lie.
double quantile(const std::vector<double>& sorted, double q);

}  // namespace drisk::client
