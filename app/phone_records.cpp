/*
 * Keeps the last backup of each phone in one JSON file per backup folder. record_backup loads the
 * file, changes one device's entry and replaces the file, all under a lock, so that writers at the
 * same time do not lose each other's entries. read_records takes no lock and relies on the file
 * being replaced as a whole. A missing or damaged file counts as empty for both.
 */
#include "phone_records.h"

#include "backup_folder_guard.h"
#include "crypto.h"
#include "errors.h"
#include "state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace drisk {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const fs::path& where) {
    throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), where.string()));
}

nlohmann::json load(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return nlohmann::json::object();
    try {
        auto doc = nlohmann::json::parse(in);
        // Valid JSON of another kind, such as an array, falls through to the empty object, because
        // the callers look up members by name.
        if (doc.is_object()) return doc;
    } catch (const std::exception&) {
    }
    return nlohmann::json::object();  // damaged: start afresh rather than lose the next record too
}

// Holds an exclusive lock for the object's lifetime; closing the descriptor releases it. The lock
// sits on a file of its own because the records file is replaced on each write, and a lock on the
// old file would not stop a writer that opens the new one.
class LockFile {
public:
    explicit LockFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) fail(errno, path);
        while (::flock(fd_, LOCK_EX) != 0) {
            // A signal can interrupt the wait; only other errors are fatal.
            if (errno != EINTR) fail(errno, path);
        }
    }
    ~LockFile() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_;
};

}  // namespace

fs::path records_path(const fs::path& backup_dir) {
    // Different spellings of one folder, such as "a/../b" and "b", must give the same key. The
    // clean-up is purely textual and does not resolve links.
    const std::string key = fs::absolute(backup_dir).lexically_normal().string();
    return state_dir() / fmt::format("phones-{}.json", to_hex(as_bytes(sha256(key))).substr(0, 16));
}

void record_backup(const fs::path& backup_dir, const BackupReport& report) {
    const fs::path path = records_path(backup_dir);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), path.parent_path());
    // flock serialises processes; threads of one process each open their own
    // lock file description, so flock serialises them too.
    LockFile lock(path.string() + ".lock");

    nlohmann::json doc = load(path);
    doc["backup_dir"] = backup_dir.string();
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // Assigns the whole entry, dropping what the last backup left, so put_stats must come after
    // it.
    doc["phones"][report.device] = {
        {"started", seconds(report.started)},
        {"ended", seconds(report.ended)},
        {"connections", report.connections},
        {"completed", report.completed},
        {"peer", report.peer},
    };
    put_stats(doc["phones"][report.device], report.stats);
    replace_state_file(path, doc.dump(2, ' ', true));
}

void put_stats(nlohmann::json& j, const Stats& s) {
    // read_records looks these names up again, so a change here has to be made there too.
    j["new"] = s.new_files;
    j["changed"] = s.changed;
    j["same"] = s.same;
    j["failed"] = s.errors;
    j["bytes"] = s.bytes;
    j["checked"] = s.checked;
}

std::vector<PhoneRecord> read_records(const fs::path& backup_dir) {
    const nlohmann::json doc = load(records_path(backup_dir));
    std::vector<PhoneRecord> out;
    // doc is const, and indexing a const object needs the key to exist, hence contains() first.
    if (!doc.contains("phones") || !doc["phones"].is_object()) return out;
    for (const auto& [device, r] : doc["phones"].items()) {
        try {
            PhoneRecord rec;
            rec.device = device;
            // at() throws when the member is missing, so "ended" and "completed" are required; the
            // others fall back to an empty text or 0.
            rec.ended = r.at("ended").get<std::int64_t>();
            rec.completed = r.at("completed").get<bool>();
            rec.peer = r.value("peer", "");
            rec.stats.new_files = r.value("new", std::int64_t{0});
            rec.stats.changed = r.value("changed", std::int64_t{0});
            rec.stats.same = r.value("same", std::int64_t{0});
            rec.stats.errors = r.value("failed", std::int64_t{0});
            rec.stats.bytes = r.value("bytes", std::int64_t{0});
            rec.stats.checked = r.value("checked", std::int64_t{0});
            out.push_back(std::move(rec));
        } catch (const std::exception&) {
            // A record of the wrong shape is skipped, not fatal.
        }
    }
    return out;
}

}  // namespace drisk
