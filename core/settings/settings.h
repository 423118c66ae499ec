#pragma once
// The settings file config.json: an ordered record whose known keys keep
// their order and whose unknown keys are kept, after them, on every save.
#include "service/env.h"
#include "service/scrub_settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace drisk {

using Settings = nlohmann::ordered_json;

// "drisk-server" in $XDG_CONFIG_HOME (if set and not empty), else in ~/.config.
// Worked out once, at the first call.
const std::filesystem::path& config_dir();
const std::filesystem::path& config_path();

// The computer's host name, or "Linux server" when it has none.
std::string host_name();

Settings default_config();

// A file nested deeper than this (the top-level object being the first
// level) cannot be read.
inline constexpr int MAX_SETTINGS_DEPTH = 64;

// Reads the file over the defaults. A missing file is created with the
// defaults. One that cannot be used (unreadable, not JSON, not an object,
// nested too deeply) is reported on standard error, moved aside with its
// bytes intact (config.json.broken, or that name with a time stamp when it is
// taken), and the defaults are used. Throws std::runtime_error, leaving the
// file in place, when it cannot be moved aside. Types are not checked here
// (see server_settings).
Settings load_config(Env& env = Env::system());

// For the one-off commands, which must not change anything: the file over
// the defaults, or the defaults alone when there is no file. A file that
// cannot be used is left exactly as it is, and why is in `problem`.
struct ConfigReading {
    Settings cfg;
    std::string problem;  // empty: read, or no file
};
ConfigReading read_config();

// Writes the record: an owner-only temporary file, synced, renamed over the
// old one, then the folder synced, so that a power cut at any moment leaves
// either the old file or the whole new one, each step a call of `env`.
// Throws std::runtime_error with the system's text.
void save_config(const Settings& cfg, Env& env = Env::system());

// The settings file's own idea of true, shared by both front ends: anything
// but a missing key, false, null, zero, an empty text, array or object.
bool truthy(const Settings& cfg, const char* key);

// A value as the window shows it in a field: a text as it is, a number in
// decimal, null or missing as "", any other value as its JSON text.
std::string text_of(const Settings& cfg, const char* key);

// The values the service needs, with their types checked. A port given as
// numeric text counts as that number.
struct ServerSettings {
    std::string backup_dir;
    std::int64_t port = 0;
    std::string code;
    std::string name;
    // "scrub_days" and "scrub_mib_per_second", when the file has them.
    ScrubSettings scrub;
};

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws SettingsError naming the key and the file when a value has the wrong type.
ServerSettings server_settings(const Settings& cfg);
// Only the backup folder, for what needs nothing else: a wrong port or code
// must not stop a look at the folder.
std::string backup_dir_setting(const Settings& cfg);

// A whole decimal number with optional sign and white space around it.
bool parse_whole_number(const std::string& text, std::int64_t& out);

// The ports a face lets the user choose for the server: those below 1024
// are the system's.
inline constexpr std::int64_t LOWEST_CHOSEN_PORT = 1024;
inline constexpr std::int64_t HIGHEST_PORT = 65535;
bool port_in_range(std::int64_t port);

}  // namespace drisk
