/*
 * Turns argv into an Options record, or into an exit status when the program has nothing more to
 * do. The arguments are first rewritten so that CLI11 cannot take a flag for a value. CLI11 then
 * writes flags straight into the record and values into local strings, which are copied or
 * converted only if their option was given. Checks across options come last, and the first failure
 * prints the usage and ends the parse with status 2. Parsing changes no settings: the caller
 * applies the overrides to its settings record in a separate step.
 */
#include "cli/command_line.h"

#include "service/access_code.h"
#include "drisk_version.h"
#include "core/copies/file_copies.h"
#include "service/protocol.h"
#include "service/user_paths.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <vector>

namespace drisk {
namespace {

// Carries a refusal from prepare_arguments to parse_command_line. It does not derive from
// std::exception, so it has to be caught by its own type.
struct UsageError {
    std::string text;
};

// Has to name each option that requires a value: one left out would again swallow a flag that
// follows it. --verify is absent because its value is optional.
const std::vector<std::string> VALUE_OPTIONS = {"--dir",      "--port", "--prune-versions", "--phone-limit",
                                                 "--versions", "--restore", "--to",         "--as-of"};

bool takes_value(const std::string& arg) {
    return std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), arg) != VALUE_OPTIONS.end();
}

// CLI11 takes the next argument as the value of "--dir=" (an explicit empty
// value) and of "--dir --help" alike. Split the first into the option and an
// empty argument, and refuse a value that is itself an option, so that
// "--dir= --new-code" neither loses the flag nor stores "./--new-code".
std::vector<std::string> prepare_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--dir=" becomes "--dir" and "". "--dir=/data" does not end in '=', so it goes on
        // unchanged for CLI11 to split.
        if (!arg.empty() && arg.back() == '=' && takes_value(arg.substr(0, arg.size() - 1))) {
            args.push_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
            continue;
        }
        args.push_back(arg);
        if (takes_value(arg) && i + 1 < argc) {
            // A lone "-" and an empty argument both pass as values. The cast is needed because
            // isdigit is undefined for a negative char.
            const std::string next = argv[i + 1];
            // "-5" is a (negative) value; "--help" or "-h" is not.
            if (next.size() > 1 && next[0] == '-' && std::isdigit(static_cast<unsigned char>(next[1])) == 0) {
                throw UsageError{"argument " + arg + ": expected one argument"};
            }
            args.push_back(next);
            // The value is already pushed; without this step the loop would push it a second time.
            ++i;
        }
    }
    std::reverse(args.begin(), args.end());  // CLI11 wants them last-first
    return args;
}

// Returns the status as well as printing, so a caller can report and build its ParseResult in one
// expression.
int usage_error(const std::string& text) {
    std::cerr << "usage: drisk-server [-h] [--version] [--headless] [--dir DIR] [--port PORT] [--new-code]\n"
              << "                    [--status [--json]] [--verify [PHONE] [--json]]\n"
              << "                    [--prune-versions DAYS|settings [--dry-run]]\n"
              << "                    [--phone-limit NAME=DAYS|auto|off]\n"
              << "                    [--versions PHONE/PATH [--json]]\n"
              << "                    [--restore PHONE[/PATH] --to DIR [--as-of 'YYYY-MM-DD HH:MM[:SS]'] [--overwrite]]\n"
              << "drisk-server: error: " << text << std::endl;
    return 2;
}

}  // namespace

ParseResult parse_command_line(int argc, const char* const* argv) {
    CLI::App app{std::string(APP_NAME), "drisk-server"};
    Options o;
    // CLI11 keeps references to this string and the ones below and writes to them during parse, so
    // they have to outlive that call.
    std::string dir;
    std::string port;
    app.add_flag("--headless", o.headless, "run in the terminal without a window");
    auto* dir_opt = app.add_option("--dir", dir, "backup folder (saved for next time)")->type_name("DIR");
    auto* port_opt = app.add_option("--port", port, "port (saved for next time)")->type_name("PORT");
    app.add_flag("--new-code", o.new_code, "create a new access code");
    app.add_flag("--tray", o.tray, "open the window hidden in the tray icon (as the login entry does)");
    app.set_version_flag("--version", std::string("drisk-server ") + DRISK_VERSION, "show the version and exit");
    app.add_flag("--status", o.status,
                 "show when each phone last backed up and what the backup folder holds, then exit");
    std::string verify;
    // With zero or one value expected, CLI11 itself decides whether the next argument belongs to
    // --verify, so "--verify --json" still sets the flag.
    auto* verify_opt = app.add_option("--verify", verify,
                                       "read every stored file (of PHONE, or of all phones) and compare it with its "
                                       "digest now, then exit")
                           ->type_name("[PHONE]")
                           ->expected(0, 1);
    app.add_flag("--json", o.json, "with --status, --verify or --versions: print it as JSON");
    std::string prune;
    auto* prune_opt = app.add_option("--prune-versions", prune,
                                      "remove the old copies in .previous-versions older than DAYS days (or, with "
                                      "'settings', thin them as config.json says), then exit")
                          ->type_name("DAYS");
    app.add_flag("--dry-run", o.dry_run, "with --prune-versions: only show what would be removed");
    std::string phone_limit;
    auto* limit_opt = app.add_option("--phone-limit", phone_limit,
                                     "a phone's limit before it counts as overdue: NAME=DAYS, NAME=auto or NAME=off "
                                     "(not watched until its next backup), then exit")
                          ->type_name("NAME=DAYS");
    std::string versions;
    std::string restore;
    std::string to;
    std::string as_of;
    auto* versions_opt = app.add_option("--versions", versions, "list the copies kept of a phone's file, then exit")
                             ->type_name("PHONE/PATH");
    auto* restore_opt =
        app.add_option("--restore", restore, "restore a phone, or a folder or file of it, into the folder of --to")
            ->type_name("PHONE[/PATH]");
    auto* to_opt = app.add_option("--to", to, "with --restore: the folder to restore into")->type_name("DIR");
    auto* as_of_opt =
        app.add_option("--as-of", as_of, "with --restore: as it was at this local time (default: now)")
            ->type_name("'YYYY-MM-DD HH:MM[:SS]'");
    app.add_flag("--overwrite", o.overwrite, "with --restore: replace files that the folder of --to already holds");
    try {
        // The rewriting runs inside the try because it throws UsageError itself.
        app.parse(prepare_arguments(argc, argv));
    } catch (const UsageError& e) {
        return {std::nullopt, usage_error(e.text)};
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << std::endl;
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        // CallForHelp and CallForVersion derive from ParseError too, so this handler has to stay
        // after theirs, or asking for help would end with status 2.
        return {std::nullopt, usage_error(e.what())};
    }
    // An option's test is true only when it was on the command line, so "--dir=" gives a present
    // but empty value, unlike no --dir at all.
    if (*dir_opt) o.dir = dir;
    if (*verify_opt) o.verify = verify;
    if (*prune_opt && prune == "settings") {
        o.prune_by_settings = true;
    } else if (*prune_opt) {
        std::int64_t days = -1;
        // "-5" gets through prepare_arguments as a value and is refused here, while 0 is accepted.
        // The upper bound also keeps the cast to int below from losing anything.
        if (!parse_whole_number(prune, days) || days < 0 || days > 1000000) {
            return {std::nullopt, usage_error("argument --prune-versions: expected a whole number of days: '" + prune + "'")};
        }
        o.prune_days = static_cast<int>(days);
    }
    if (*limit_opt) {
        // Splitting at the last '=' lets a phone's name contain one: "a=b=7" gives the phone "a=b"
        // and the value "7". Without any '=' both parts stay empty.
        const auto eq = phone_limit.rfind('=');
        const std::string value = eq == std::string::npos ? std::string() : phone_limit.substr(eq + 1);
        // Starts out as the "auto" form, with no days and watched, so that value needs no branch
        // of its own.
        Options::PhoneLimit limit{eq == std::string::npos ? std::string() : phone_limit.substr(0, eq), std::nullopt, true};
        std::int64_t days = 0;
        if (value == "off") {
            limit.watched = false;
        } else if (value != "auto") {
            // Clearing the name marks the value as bad, so "tablet=400", "=7" and a missing '='
            // all end in the one error below, and the limit is dropped.
            if (!parse_whole_number(value, days) || days < 1 || days > 365) limit.phone.clear();
            limit.days = static_cast<int>(days);
        }
        if (limit.phone.empty()) {
            return {std::nullopt, usage_error("argument --phone-limit: expected NAME=DAYS (1 to 365), NAME=auto or "
                                              "NAME=off: '" + phone_limit + "'")};
        }
        o.phone_limit = limit;
    }
    if (*versions_opt) o.versions = versions;
    if (*restore_opt) o.restore = restore;
    if (*to_opt) o.to = to;
    if (*as_of_opt) {
        o.as_of = parse_local_time(as_of);
        if (!o.as_of) {
            return {std::nullopt, usage_error("argument --as-of: expected a local time 'YYYY-MM-DD HH:MM[:SS]': '" + as_of + "'")};
        }
    }
    // The phone's name comes first in both options, so an empty value or a leading '/' leaves no
    // phone to look under.
    for (const auto* what : {&o.versions, &o.restore}) {
        if (*what && (what->value().empty() || what->value().front() == '/')) {
            return {std::nullopt, usage_error("expected a phone's name, then a path below it: '" + what->value() + "'")};
        }
    }
    // A bare phone name is enough for --restore, which then takes the whole phone, but --versions
    // works on a single file and needs a path.
    if (o.versions && o.versions->find('/') == std::string::npos) {
        return {std::nullopt, usage_error("argument --versions: expected PHONE/PATH of a file: '" + *o.versions + "'")};
    }
    // An empty --to is refused, whereas an empty --dir only means that the setting stays as it is.
    if (o.restore && (!o.to || o.to->empty())) return {std::nullopt, usage_error("argument --restore: needs --to DIR")};
    if (!o.restore && (o.to || o.as_of || o.overwrite)) {
        return {std::nullopt, usage_error("arguments --to, --as-of and --overwrite: only with --restore")};
    }
    // Tests whether verify is present, not its text, so --json is also accepted with a --verify
    // that names no phone.
    if (o.json && !o.status && !o.verify && !o.versions) {
        return {std::nullopt, usage_error("argument --json: only with --status, --verify or --versions")};
    }
    const bool pruning = o.prune_days || o.prune_by_settings;
    // Both forms of --prune-versions count as one command. "--status --verify" counts 2 and is
    // refused, which lets run_one_off test the commands in turn.
    if (o.one_offs_set() > 1) {
        return {std::nullopt, usage_error("--status, --verify, --prune-versions, --phone-limit, --versions and "
                                          "--restore: one at a time")};
    }
    if (o.dry_run && !pruning) return {std::nullopt, usage_error("argument --dry-run: only with --prune-versions")};
    // Only the form is checked here, not the range: 70000 is stored, and run_console refuses it
    // before starting the server.
    if (*port_opt) {
        std::int64_t value = 0;
        if (!parse_whole_number(port, value)) {
            return {std::nullopt, usage_error("argument --port: invalid int value: '" + port + "'")};
        }
        o.port = value;
    }
    return {o, 0};
}

int Options::one_offs_set() const {
    // An optional converts to whether it is set, not to its value, so pruning with 0 days still
    // counts.
    const bool pruning = prune_days || prune_by_settings;
    return int(status) + int(verify.has_value()) + int(pruning) + int(phone_limit.has_value()) +
           int(versions.has_value()) + int(restore.has_value());
}

// Changes only the record it is handed; writing that to disk is left to the caller. Options that
// were not given leave their settings alone.
void apply_overrides(Settings& cfg, const Options& opts) {
    // Stored as an absolute path so that a later run from another working directory finds the same
    // folder.
    if (opts.dir && !opts.dir->empty()) cfg["backup_dir"] = expand_and_absolute(*opts.dir).string();
    if (opts.port && *opts.port != 0) cfg["port"] = *opts.port;
    if (opts.new_code) cfg["code"] = new_access_code();
}

}  // namespace drisk
