#pragma once
// The command line of drisk-server, parsed into Options. Either it runs a
// service (the window, or --headless in the console) with the overrides
// applied to the settings, or it runs exactly one one-off command
// (--status, --verify, --prune-versions, --phone-limit, --versions,
// --restore) that reads or changes the backup folder and ends: the parser
// refuses two of them together, so Options::one_off() names at most one.
#include "core/settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace drisk {

struct Options {
    bool headless = false;
    std::optional<std::string> dir;
    std::optional<std::int64_t> port;
    bool new_code = false;
    // The window starts hidden in the tray icon; the window module reads it
    // from the arguments it is handed.
    bool tray = false;
    // One-off commands that read the backup folder and end, no server started.
    bool status = false;
    bool json = false;
    std::optional<int> prune_days;
    bool prune_by_settings = false;  // --prune-versions settings: the thinning of config.json
    // --phone-limit NAME=DAYS|auto|off: a phone's own limit (days), back to
    // the worked-out one (auto, no days), or not watched until its next backup.
    struct PhoneLimit {
        std::string phone;
        std::optional<int> days;
        bool watched = true;
    };
    std::optional<PhoneLimit> phone_limit;
    bool dry_run = false;
    // Every stored file read in full now: of the phone named, or of all ("").
    std::optional<std::string> verify;
    // Getting files back: a file's copies, or a restore into `to`.
    std::optional<std::string> versions;  // PHONE/PATH
    std::optional<std::string> restore;   // PHONE[/PATH]
    std::optional<std::string> to;
    std::optional<std::int64_t> as_of;  // ns since 1970, from local time
    bool overwrite = false;

    // How many one-off commands are set: 0 or 1 once parsed (more is a
    // usage error).
    int one_offs_set() const;
    // A one-off command is set: it runs instead of a service.
    bool one_off() const { return one_offs_set() > 0; }
};

struct ParseResult {
    std::optional<Options> options;  // empty: end the program with exit_status
    int exit_status = 0;
};

// Parses argv. Help (-h, --help) prints the help text and --version the
// program's name and version, and both ask for status 0;
// a usage error prints the usage and the error on standard error and asks for 2.
// The port must be a whole decimal number ("0x10" and "1e3" are usage errors).
ParseResult parse_command_line(int argc, const char* const* argv);

// Applies --dir (unless empty; "~" expanded, made absolute), --port (unless 0)
// and --new-code to the record, in this order.
void apply_overrides(Settings& cfg, const Options& opts);

}  // namespace drisk
