/*
 * Decides where a path leads and whether that is below a root. safe_parts only splits and refuses,
 * without touching the disk, while resolve_path works through a queue of components and asks the
 * file system about them, putting a link's target back at the front of the queue. inside resolves
 * both of its paths and leaves the comparison to resolved_inside, which looks only at the strings.
 */
#include "service/store/path_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>

namespace drisk {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_COMPONENT_BYTES = 255;
constexpr int MAX_LINK_HOPS = 40;  // the kernel's own limit

// Empty pieces are dropped, so "/a//b/" queues "a" and "b". With `front`, the parts keep their
// order ahead of the waiting ones, so a link's target is walked before whatever followed the link.
void push_components(std::deque<std::string>& work, const std::string& path, bool front) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (front) {
        work.insert(work.begin(), parts.begin(), parts.end());
    } else {
        work.insert(work.end(), parts.begin(), parts.end());
    }
}

// The parent of "/a" and of "/" itself is "/", so ".." can't climb above the top.
std::string parent_of(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
}

}  // namespace

std::optional<std::vector<std::string>> safe_parts(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // An empty path splits into one empty part and fails on the count here; "/a/b" gets past this
    // line with an empty first part and is refused in the loop.
    if (parts.size() < 2 || parts.front().starts_with('.')) return std::nullopt;
    for (const auto& p : parts) {
        if (p.empty() || p == "." || p == ".." || p.size() > MAX_COMPONENT_BYTES) return std::nullopt;
    }
    return parts;
}

fs::path resolve_path(const fs::path& path) {
    std::string start = path.string();
    if (start.empty() || start.front() != '/') {
        std::error_code ec;
        start = (fs::current_path(ec) / start).string();
    }
    std::deque<std::string> work;
    push_components(work, start, false);
    std::string result = "/";
    int hops = 0;
    bool resolving = true;
    std::string target(PATH_MAX, '\0');
    while (!work.empty()) {
        const std::string comp = std::move(work.front());
        work.pop_front();
        if (comp == ".") continue;
        // Links before this point are already replaced in `result`, so ".." after a followed link
        // leads to the parent of its target.
        if (comp == "..") {
            result = parent_of(result);
            continue;
        }
        const std::string next = result == "/" ? "/" + comp : result + "/" + comp;
        struct stat st {};
        // Missing or unreadable: append the rest as it stands.
        if (!resolving || ::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            result = next;
            continue;
        }
        // The count runs over the whole path, not per link: 40 links are followed, the next one is
        // kept as text.
        if (++hops > MAX_LINK_HOPS) {  // a loop: give up resolving, keep the text
            resolving = false;
            result = next;
            continue;
        }
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n <= 0) {
            result = next;
            continue;
        }
        const std::string link(target.data(), static_cast<std::size_t>(n));
        // A relative target starts from the link's folder: for /a/l pointing to "../b", `result`
        // is still "/a", and the queued "..", "b" turn it into "/b".
        if (link.front() == '/') result = "/";
        push_components(work, link, true);
    }
    return result;
}

bool inside(const fs::path& path, const fs::path& root) {
    return resolved_inside(resolve_path(path).string(), resolve_path(root).string());
}

bool resolved_inside(const std::string& p, const std::string& r) {
    if (p == r) return true;
    if (r == "/") return true;
    // The slash matters: "/data/phone2" begins with "/data/phone" but is not below it.
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace drisk
