/*
 * Turns the program's arguments into Options, or into an exit status when the program should stop
 * at once: 0 after help, 2 after a usage error.
 */
#include "command_line.h"

#include "protocol.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace drisk {

ParseResult parse_command_line(int argc, const char* const* argv) {
    CLI::App app{std::string(APP_NAME), "drisk-server"};
    Options o;
    std::string dir;
    std::int64_t port = 0;
    app.add_flag("--headless", o.headless, "run in the terminal without a window");
    auto* dir_opt = app.add_option("--dir", dir, "backup folder (saved for next time)")->type_name("DIR");
    auto* port_opt = app.add_option("--port", port, "port (saved for next time)")->type_name("PORT");
    app.add_flag("--new-code", o.new_code, "create a new access code");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler must stay first.
        std::cout << app.help() << std::flush;
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        std::cerr << "usage: drisk-server [-h] [--headless] [--dir DIR] [--port PORT] [--new-code]\n"
                  << "drisk-server: error: " << e.what() << std::endl;
        return {std::nullopt, 2};
    }
    // An option tests true only when given, so without --dir the field stays as Options
    // initialised it.
    if (*dir_opt) o.dir = dir;
    if (*port_opt) o.port = port;
    return {o, 0};
}

}  // namespace drisk
