/*
 * Keeps the program's settings as a JSON record on disk and hands out a typed view of it. Loading
 * starts from a set of defaults, lays the file's keys over them and writes to disk only when there
 * is no file yet; saving replaces the file by way of a temporary one. Types are checked when the
 * typed view is built, so a loaded record may still hold a port or name of the wrong kind. The
 * folder and file paths are worked out once per process, and later changes to the environment do
 * not move them.
 */
#include "settings.h"

#include "access_code.h"
#include "errors.h"
#include "protocol.h"
#include "user_paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace drisk {
namespace fs = std::filesystem;

const fs::path& config_dir() {
    static const fs::path dir = [] {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        fs::path base = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : home_dir() / ".config";
        return base / "drisk-server";
    }();
    return dir;
}

const fs::path& config_path() {
    static const fs::path path = config_dir() / "config.json";
    return path;
}

std::string host_name() {
    // Zeroed, with the last byte kept out of the call, so the text stays terminated even if a long
    // name is cut off.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Linux server";
    return buf;
}

Settings default_config() {
    Settings cfg = Settings::object();
    cfg["backup_dir"] = (home_dir() / "DriskBackups").string();
    cfg["port"] = DEFAULT_PORT;
    cfg["code"] = new_access_code();
    cfg["name"] = host_name();
    cfg["theme"] = "dark";
    cfg["theme_chosen"] = false;
    cfg["autostart"] = true;
    return cfg;
}

namespace {

// Falsy in the file's own terms: missing, false, null, zero, "", [] or {}.
bool is_falsy(const Settings& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    // json::empty() is false for every string, the empty one too.
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

// Tells "no file yet" from other read errors: load_config answers the first by creating the file
// and the others with a message.
struct FileMissing {};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) throw FileMissing{};
        throw std::runtime_error(os_error_text(errno));
    }
    std::ostringstream text;
    // An empty file ends up as an empty string, which the JSON parser rejects, so load_config then
    // falls back to the defaults.
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error(os_error_text(errno));
    return text.str();
}

}  // namespace

Settings load_config() {
    Settings cfg = default_config();
    try {
        Settings file = Settings::parse(read_file(config_path()));
        if (!file.is_object()) throw std::runtime_error("the file does not hold a JSON object");
        // Replaces whole values, null included; an object in the file is not merged with a default
        // of the same key.
        for (auto& [key, value] : file.items()) cfg[key] = value;
    } catch (const FileMissing&) {
        // Saved at once so that the next start reads these same values instead of building new
        // ones.
        save_config(cfg);
    } catch (const std::exception& e) {
        // The file on disk stays as it was and can still be repaired by hand.
        std::cerr << "Could not read " << config_path().string() << " (" << e.what() << "); using defaults."
                  << std::endl;
        cfg = default_config();
    }
    // The stored theme counts only with a truthy theme_chosen: a file holding just "theme":
    // "light" still gives "dark", because the default for theme_chosen is false.
    if (!cfg.contains("theme_chosen") || is_falsy(cfg["theme_chosen"])) cfg["theme"] = "dark";
    return cfg;
}

void save_config(const Settings& cfg) {
    // Serialized before any file is touched: text that is not valid UTF-8 makes dump() throw while
    // the old file is still whole.
    const std::string text = cfg.dump(2, ' ', true);
    std::error_code ec;
    fs::create_directories(config_dir(), ec);
    if (ec) throw std::runtime_error(fmt::format("{}: {}", ec.message(), config_dir().string()));

    // In the same folder as the target, since rename cannot cross file systems.
    const std::string tmp = config_path().string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), tmp));
    // The file may have existed with wider permissions; narrow them before
    // the access code is written into it.
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as an I/O error; otherwise the loop could spin without
        // progress.
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The error of the first step that failed, not a stale errno.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), tmp));
    }
    if (::rename(tmp.c_str(), config_path().c_str()) != 0) {
        // Kept before unlink, which may overwrite errno.
        const int rerr = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(rerr), config_path().string()));
    }
}

// from_chars accepts a minus but no plus, so one plus is removed by hand, and "+-5" and "++5" are
// refused. " +8080 " gives 8080; "80a" fails because parsing stops before the end, and a number
// beyond 64 bits fails on range. On failure `out` keeps its old value.
bool parse_whole_number(const std::string& text, std::int64_t& out) {
    size_t b = text.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return false;
    size_t e = text.find_last_not_of(" \t\n\r\v\f") + 1;
    std::string_view s(text.data() + b, e - b);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty() || s.front() == '+') return false;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    out = value;
    return true;
}

ServerSettings server_settings(const Settings& cfg) {
    auto wrong = [](const char* key, const char* what) {
        return SettingsError(
            fmt::format("The setting \"{}\" in {} must be {}.", key, config_path().string(), what));
    };
    auto text = [&](const char* key) {
        if (!cfg.contains(key) || !cfg[key].is_string()) throw wrong(key, "a text");
        return cfg[key].get<std::string>();
    };
    ServerSettings s;
    s.backup_dir = text("backup_dir");
    s.code = text("code");
    s.name = text("name");
    // A missing port becomes null and so reaches the same error as a wrong type; operator[] on a
    // const record must not be asked for an absent key.
    const auto& port = cfg.contains("port") ? cfg["port"] : Settings();
    if (port.is_number_integer()) {
        s.port = port.get<std::int64_t>();
    } else if (!(port.is_string() && parse_whole_number(port.get<std::string>(), s.port))) {
        throw wrong("port", "a whole number");
    }
    return s;
}

}  // namespace drisk
