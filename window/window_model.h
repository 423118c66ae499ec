#pragma once
// What the window holds of its server's settings: one record that its fields
// show and that its actions change. The fields are never read back; what the
// user types into the name and port goes here as it is typed.
//
// Attached to a service, it holds what that service has in force.
#include "core/settings/settings.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace drisk::window {

struct WindowModel {
    // The backup folder, absolute ("~" expanded); empty when none is set.
    std::filesystem::path folder;
    std::string code;
    std::string name;  // as typed; blank stands for this computer's name
    std::string port;  // as typed; only a whole number is a port
    bool autostart = false;
    std::string theme;  // "system", "light", "dark" or whatever the file held

    // The values of the settings record, as the fields first show them.
    static WindowModel from(const Settings& cfg);
    // Only the folder, code, name and port (what a server runs with).
    void take_server_values(const Settings& cfg);
    // The folder the service writes to: `folder`, or the one an empty
    // setting stands for (the current folder).
    std::filesystem::path service_folder() const;
    // The port typed, when it is a whole number (its range is not checked).
    std::optional<std::int64_t> port_number() const;
    // The name typed without blanks around it.
    std::string trimmed_name() const;
    // Into the settings record: the name blank becomes the host's name, and
    // the port is written only when it is a whole number.
    void put_into(Settings& cfg) const;
};

}  // namespace drisk::window
