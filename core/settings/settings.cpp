#include "core/settings/settings.h"

#include "service/access_code.h"
#include "service/errors.h"
#include "service/local_time.h"
#include "service/protocol.h"
#include "service/user_paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Like rename, but fails with EEXIST instead of replacing `to`.
int rename_noreplace(Env& env, const char* from, const char* to) {
    if (env.renameat(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // No RENAME_NOREPLACE on this file system: a hard link refuses to
    // replace as well.
    if (env.linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return -1;
    env.unlinkat(AT_FDCWD, from, 0);
    return 0;
}

bool truthy(const Settings& cfg, const char* key) {
    if (!cfg.contains(key)) return false;
    const Settings& v = cfg[key];
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // json::empty() is false for every text, the empty one too.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string text_of(const Settings& cfg, const char* key) {
    if (!cfg.contains(key)) return {};
    const Settings& v = cfg[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

namespace {

struct FileMissing {};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) throw FileMissing{};
        throw std::runtime_error(os_error_text(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error(os_error_text(errno));
    return text.str();
}

// The parser itself does not recurse, but copying, saving and freeing a
// value do; a file nested a few hundred thousand levels deep would overflow
// the stack there. Real settings nest two or three levels.
Settings parse_settings(const std::string& text) {
    const Settings::parser_callback_t limit_depth = [](int depth, Settings::parse_event_t event, Settings&) {
        const bool opens = event == Settings::parse_event_t::object_start ||
                           event == Settings::parse_event_t::array_start;
        if (opens && depth >= MAX_SETTINGS_DEPTH)
            throw std::runtime_error(fmt::format("nested deeper than {} levels", MAX_SETTINGS_DEPTH));
        return true;
    };
    return Settings::parse(text, limit_depth);
}

std::string local_stamp(Env& env) { return local_time(env.wall_s(), "%Y-%m-%d-%H%M%S"); }

// Moves a settings file that could not be used out of the way, bytes and
// all, to the first free name of NAME.broken, NAME.broken-STAMP,
// NAME.broken-STAMP-2, ... so that the access code in it is not lost when
// the defaults are written. Returns the new name, or an empty path when the
// file is gone already. Throws std::runtime_error when it cannot be moved.
fs::path set_aside(const fs::path& path, Env& env) {
    constexpr int MAX_NAMES = 100;
    const std::string base = path.string() + ".broken";
    std::string stamp;
    for (int n = 0; n < MAX_NAMES; ++n) {
        if (n == 1) stamp = local_stamp(env);
        const std::string name = n == 0 ? base : fmt::format("{}-{}{}", base, stamp, n == 1 ? "" : fmt::format("-{}", n));
        if (rename_noreplace(env, path.c_str(), name.c_str()) == 0) return name;
        if (errno == ENOENT) return {};
        if (errno != EEXIST) throw std::runtime_error(os_error_text(errno));
    }
    throw std::runtime_error(os_error_text(EEXIST));
}

// Makes the rename into the folder durable.
void sync_folder(const fs::path& dir, Env& sys) {
    const int fd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), dir.string()));
    // EINVAL: a file system that has nothing to sync for folders.
    int err = sys.fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    sys.close(fd);
    if (err != 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), dir.string()));
}

}  // namespace

namespace {

// The file's members over `cfg`. Throws FileMissing, or std::runtime_error
// when the file cannot be used.
void merge_file(Settings& cfg) {
    Settings file = parse_settings(read_file(config_path()));
    if (!file.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    for (auto& [key, value] : file.items()) cfg[key] = value;
}

}  // namespace

ConfigReading read_config() {
    ConfigReading out{default_config(), {}};
    try {
        merge_file(out.cfg);
    } catch (const FileMissing&) {
    } catch (const std::exception& e) {
        out.cfg = default_config();
        out.problem = e.what();
    }
    return out;
}

Settings load_config(Env& env) {
    Settings cfg = default_config();
    try {
        merge_file(cfg);
    } catch (const FileMissing&) {
        save_config(cfg, env);
    } catch (const std::exception& e) {
        const std::string path = config_path().string();
        fs::path kept;
        try {
            kept = set_aside(config_path(), env);
        } catch (const std::exception& aside) {
            // Writing the defaults now would replace the user's access code.
            throw std::runtime_error(fmt::format("Could not read {} ({}), nor move it aside ({}); it is left as it is.",
                                                 path, e.what(), aside.what()));
        }
        std::cerr << "Could not read " << path << " (" << e.what() << "); using defaults." << std::endl;
        if (!kept.empty()) std::cerr << "The old file is kept as " << kept.string() << "." << std::endl;
        cfg = default_config();
    }
    if (!truthy(cfg, "theme_chosen")) cfg["theme"] = "dark";
    return cfg;
}

void save_config(const Settings& cfg, Env& sys) {
    const std::string text = cfg.dump(2, ' ', true);
    std::error_code ec;
    fs::create_directories(config_dir(), ec);
    if (ec) throw std::runtime_error(fmt::format("{}: {}", ec.message(), config_dir().string()));

    const std::string tmp = config_path().string() + ".tmp";
    const int fd = sys.openat(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", os_error_text(errno), tmp));
    // The file may have existed with wider permissions; narrow them before
    // the access code is written into it.
    int err = sys.fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < text.size();) {
        const ssize_t n = sys.write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // On the disk before the rename: a power cut just after it must find
    // the whole new file, never an empty one.
    if (err == 0 && sys.fsync(fd) != 0) err = errno;
    // The error of the first step that failed, not a stale errno.
    if (sys.close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(err), tmp));
    }
    if (sys.renameat(AT_FDCWD, tmp.c_str(), AT_FDCWD, config_path().c_str(), 0) != 0) {
        const int rerr = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(fmt::format("{}: {}", os_error_text(rerr), config_path().string()));
    }
    sync_folder(config_dir(), sys);
}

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

bool port_in_range(std::int64_t port) { return port >= LOWEST_CHOSEN_PORT && port <= HIGHEST_PORT; }

namespace {

SettingsError wrong_setting(const char* key, const char* what) {
    return SettingsError(fmt::format("The setting \"{}\" in {} must be {}.", key, config_path().string(), what));
}

std::string text_setting(const Settings& cfg, const char* key) {
    if (!cfg.contains(key) || !cfg[key].is_string()) throw wrong_setting(key, "a text");
    return cfg[key].get<std::string>();
}

}  // namespace

std::string backup_dir_setting(const Settings& cfg) { return text_setting(cfg, "backup_dir"); }

ServerSettings server_settings(const Settings& cfg) {
    const auto wrong = wrong_setting;
    const auto text = [&](const char* key) { return text_setting(cfg, key); };
    ServerSettings s;
    s.backup_dir = backup_dir_setting(cfg);
    s.code = text("code");
    s.name = text("name");
    const auto& port = cfg.contains("port") ? cfg["port"] : Settings();
    if (port.is_number_integer()) {
        s.port = port.get<std::int64_t>();
    } else if (!(port.is_string() && parse_whole_number(port.get<std::string>(), s.port))) {
        throw wrong("port", "a whole number");
    }
    // Optional: the scrub's own figures serve most disks.
    auto optional_number = [&](const char* key, std::int64_t low, std::int64_t high, std::int64_t fallback) {
        if (!cfg.contains(key)) return fallback;
        const auto& v = cfg[key];
        if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
            throw wrong(key, fmt::format("a whole number from {} to {}", low, high).c_str());
        }
        return v.get<std::int64_t>();
    };
    s.scrub.days = static_cast<int>(optional_number("scrub_days", 1, 3650, s.scrub.days));
    s.scrub.bytes_per_second = static_cast<std::uint64_t>(optional_number(
                                   "scrub_mib_per_second", 1, 100000,
                                   static_cast<std::int64_t>(s.scrub.bytes_per_second / 1048576))) *
                               1048576;
    return s;
}

}  // namespace drisk
