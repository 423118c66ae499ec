#include "service/store/serving_lock.h"

#include "service/errors.h"
#include "service/log_text.h"
#include "service/store/folder_walk.h"
#include "service/thread_annotations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

namespace drisk {
namespace fs = std::filesystem;

namespace {

const std::string LOCK_NAME(SERVING_LOCK_FILE);
// What the holder writes is a few short lines; more is not its.
constexpr std::size_t MAX_HINT = 4096;
// Each round replaces one file that is not a lock of ours; a name that
// keeps changing under us is somebody's game.
constexpr int MAX_ROUNDS = 8;

// The locks this process holds, with how many servers share each; a lock
// is let go of under the same mutex that takes one, so a server started
// just as another of the process stops never finds its own lock held.
struct Held {
    Fd folder;
    Fd file;
    std::size_t users = 0;
};
struct Registry {
    Mutex mu;
    std::map<FolderId, Held> locks GUARDED_BY(mu);
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: connection threads may outlive main
    return *r;
}

[[noreturn]] void fail(int err, const fs::path& shown, const char* what) {
    throw StorageError(fmt::format("Cannot {} the lock file {}: {}", what, (shown / LOCK_NAME).string(),
                                   os_error_text(err)));
}

flock whole_file(short type) {
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    return l;
}

// Whether some open file description holds a lock on the file; an error
// reads as held, so that doubt never lets a second server in.
bool locked_by_someone(int fd) {
    flock l = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
    return l.l_type != F_UNLCK;
}

std::string user_name(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return found->pw_name;
    return fmt::format("user ID {}", uid);
}

std::string this_host() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

FolderServer read_holder(int fd, const struct stat& st) {
    FolderServer who;
    who.uid = st.st_uid;
    who.user = user_name(st.st_uid);
    char buf[MAX_HINT];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return who;
    std::string_view rest(buf, static_cast<std::size_t>(n));
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "pid") {
            std::int64_t pid = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
            if (ec == std::errc() && end == value.data() + value.size() && pid > 0) who.pid = pid;
        } else if (key == "host") {
            who.host = value;
        } else if (key == "contact") {
            who.contact = value;
        }
    }
    return who;
}

[[noreturn]] void busy(const fs::path& shown, FolderServer who) {
    std::string text = fmt::format("The backup folder {} is already served by Drisk Server ({}); one folder takes "
                                      "one server at a time. See drisk-server --status.",
                                      shown.string(), holder_text(who));
    throw FolderBusyError(text, std::move(who));
}

}  // namespace

std::string holder_text(const FolderServer& who) {
    std::string out = who.pid > 0 ? fmt::format("PID {}", who.pid) : std::string("a process");
    if (!who.user.empty()) out += " of " + log_text(who.user);
    if (!who.host.empty() && who.host != this_host()) out += " on host " + log_text(who.host);
    return out;
}

std::shared_ptr<ServingLock> ServingLock::take(int folder, const fs::path& shown, const std::string& contact) {
    struct stat folder_st {};
    if (::fstat(folder, &folder_st) != 0) fail(errno, shown, "reach");
    Registry& reg = registry();
    MutexLock lk(reg.mu);
    const FolderId id = folder_id(folder_st);
    if (const auto it = reg.locks.find(id); it != reg.locks.end()) {
        ++it->second.users;
        return std::shared_ptr<ServingLock>(new ServingLock(id));
    }

    for (int round = 0; round < MAX_ROUNDS; ++round) {
        // Never through a link, never blocking on a pipe someone put there.
        Fd file(::openat(folder, LOCK_NAME.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!file && errno == ELOOP) {
            if (::unlinkat(folder, LOCK_NAME.c_str(), 0) != 0 && errno != ENOENT) fail(errno, shown, "replace");
            continue;
        }
        if (!file && errno == EACCES) {
            // Another user's file: read to learn whether it is held.
            file = Fd(::openat(folder, LOCK_NAME.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file) fail(errno, shown, "open");
        }
        if (!file) fail(errno, shown, "open");
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) fail(errno, shown, "read");
        if (S_ISDIR(st.st_mode)) fail(EISDIR, shown, "use");
        // Only a plain file of ours with one name is written to: a hard link
        // planted here must not turn the hint into a write over some other
        // file of the user's.
        const bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
        if (!ours) {
            if (S_ISREG(st.st_mode) && locked_by_someone(file.get())) busy(shown, read_holder(file.get(), st));
            if (::unlinkat(folder, LOCK_NAME.c_str(), 0) != 0 && errno != ENOENT) fail(errno, shown, "replace");
            continue;
        }
        flock l = whole_file(F_WRLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &l) != 0) {
            // A file system without locks (an NFS mount without its lock
            // service): serving goes on unguarded rather than not at all.
            if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return nullptr;
            if (errno != EAGAIN && errno != EACCES) fail(errno, shown, "lock");
            busy(shown, read_holder(file.get(), st));
        }
        // Locked: still the file the name leads to? A holder that gave up
        // may have replaced it in between.
        struct stat now {};
        if (::fstatat(folder, LOCK_NAME.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino)
            continue;
        const std::string hint = fmt::format("pid={}\nhost={}\ncontact={}\n", ::getpid(), this_host(), contact);
        if (::ftruncate(file.get(), 0) != 0 ||
            ::pwrite(file.get(), hint.data(), hint.size(), 0) != static_cast<ssize_t>(hint.size())) {
            fail(errno, shown, "write");
        }
        Fd kept(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!kept) fail(errno, shown, "keep");
        reg.locks[id] = Held{std::move(kept), std::move(file), 1};
        return std::shared_ptr<ServingLock>(new ServingLock(id));
    }
    throw StorageError(fmt::format("Cannot lock {}: it keeps being replaced.", (shown / LOCK_NAME).string()));
}

ServingLock::~ServingLock() {
    Registry& reg = registry();
    MutexLock lk(reg.mu);
    const auto it = reg.locks.find(id_);
    if (it == reg.locks.end() || --it->second.users > 0) return;
    // The file goes with the lock, while still held, and only while the name
    // is still this file's: nothing is left in the user's folder. A taker
    // that opened it meanwhile finds the name gone once it has the lock,
    // and begins again. Closing the descriptor lets go of the lock itself.
    Held& held = it->second;
    struct stat mine {}, named {};
    if (::fstat(held.file.get(), &mine) == 0 &&
        ::fstatat(held.folder.get(), LOCK_NAME.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        ::unlinkat(held.folder.get(), LOCK_NAME.c_str(), 0);
    } else {
        (void)!::ftruncate(held.file.get(), 0);
    }
    reg.locks.erase(it);
}

std::optional<FolderServer> folder_server(const fs::path& folder) {
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    const Fd file(::openat(dir.get(), LOCK_NAME.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    flock l = whole_file(F_WRLCK);
    if (::fcntl(file.get(), F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) return std::nullopt;
    return read_holder(file.get(), st);
}

}  // namespace drisk
