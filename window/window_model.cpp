/*
 * Copies settings between the settings record and the model: from fills a new model, put_into
 * writes one back. Name and port stay as typed until put_into trims the one and parses the other.
 */
#include "window/window_model.h"

#include "service/user_paths.h"

#include <QString>

namespace drisk::window {

WindowModel WindowModel::from(const Settings& cfg) {
    WindowModel m;
    m.take_server_values(cfg);
    m.autostart = truthy(cfg, "autostart");
    m.theme = text_of(cfg, "theme");
    return m;
}

void WindowModel::take_server_values(const Settings& cfg) {
    const std::string dir = text_of(cfg, "backup_dir");
    // Keeps an unset folder empty instead of turning it into the current folder, so service_folder
    // can still tell the two apart.
    folder = dir.empty() ? std::filesystem::path() : expand_and_absolute(dir);
    code = text_of(cfg, "code");
    name = text_of(cfg, "name");
    port = text_of(cfg, "port");
}

std::filesystem::path WindowModel::service_folder() const {
    return folder.empty() ? expand_and_absolute("") : folder;
}

std::optional<std::int64_t> WindowModel::port_number() const {
    std::int64_t n = 0;
    if (!parse_whole_number(port, n)) return std::nullopt;
    return n;
}

std::string WindowModel::trimmed_name() const {
    return QString::fromStdString(name).trimmed().toStdString();
}

void WindowModel::put_into(Settings& cfg) const {
    cfg["backup_dir"] = folder.string();
    cfg["code"] = code;
    const std::string shown = trimmed_name();
    cfg["name"] = shown.empty() ? host_name() : shown;
    cfg["theme"] = theme;
    cfg["autostart"] = autostart;
    // Text that does not parse leaves the port already in cfg as it was.
    if (const auto n = port_number()) cfg["port"] = *n;
}

}  // namespace drisk::window
