/*
 * Finds home folders and turns a path as typed into an absolute, folded one. A leading tilde is
 * replaced first, from $HOME or the password database; a path that is still relative is then
 * joined to the working folder, and the result is folded as text without looking at the disk.
 */
#include "service/user_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace drisk {
namespace fs = std::filesystem;

namespace {

std::string home_of(const std::string& user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = user.empty() ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)
                                : ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // An unknown user is no error for these lookups: rc is 0 and found stays null. pw_dir points
    // into buf, so the text is copied into the result before buf goes.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

}  // namespace

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    std::string h = home_of("");
    return h.empty() ? fs::path("/") : fs::path(h);
}

fs::path expand_and_absolute(std::string_view path) {
    std::string p(path);
    if (!p.empty() && p[0] == '~') {
        const size_t slash = p.find('/');
        const std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string home = user.empty() ? home_dir().string() : home_of(user);
        // For "~ann/x" slash is 4, so the name is "ann" and "/x" is kept. A name without a home
        // leaves the text as it was, and "~ann" becomes an entry of the working folder.
        if (!home.empty()) p = home + (slash == std::string::npos ? "" : p.substr(slash));
    }
    fs::path abs = fs::path(p).is_absolute() ? fs::path(p) : fs::current_path() / p;
    abs = abs.lexically_normal();
    // Folding keeps a final separator ("/a/b/" stays so), hence the trim; it stops at one
    // character so that "/" survives.
    std::string s = abs.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace drisk
