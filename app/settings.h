#pragma once
// The settings file config.json: an ordered record whose known keys keep
// their order and whose unknown keys are kept, after them, on every save.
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

// Reads the file over the defaults. A missing file is created with the
// defaults; an unreadable or invalid one is reported on standard error and the
// defaults are used. Types are not checked here (see settings_values).
Settings load_config();

// Writes the record: owner-only temporary file, then an atomic rename.
// Throws std::runtime_error with the system's text.
void save_config(const Settings& cfg);

// The values the service needs, with their types checked. A port given as
// numeric text counts as that number.
struct ServerSettings {
    std::string backup_dir;
    std::int64_t port = 0;
    std::string code;
    std::string name;
};

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws SettingsError naming the key and the file when a value has the wrong type.
ServerSettings server_settings(const Settings& cfg);

// A whole decimal number with optional sign and white space around it.
bool parse_whole_number(const std::string& text, std::int64_t& out);

}  // namespace drisk
