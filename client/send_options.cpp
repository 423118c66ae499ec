/*
 * Turns the command line into a SendOptions and supplies the values that need more work: the
 * server address, the access code and the device name. parse_send_options prints help and parse
 * errors itself and returns a status, while the other functions throw UsageError for the caller to
 * report. The access code is looked for in a fixed order, and the terminal is asked only when
 * neither a file nor the environment gives one. That prompt switches echo off and has to put the
 * terminal's settings back.
 */
#include "client/send_options.h"

#include "drisk_version.h"
#include "client/stop_signal.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iostream>

namespace drisk::client {
namespace {

// Drops spaces, tabs and line ends on both sides, so a code file with CRLF line ends works: "
// AB12\r" gives "AB12". A blank text gives an empty one.
std::string trim(std::string s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    return s.substr(start);
}

// Reads one line from the terminal with echo off; restores the terminal's
// settings whatever happens.
std::optional<std::string> prompt_without_echo(const std::string& prompt) {
    // Opens the controlling terminal rather than stdin, so the prompt works with stdin redirected.
    // Without such a terminal the result is nullopt, which read_access_code reports differently
    // from an empty answer.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    termios saved{};
    const bool is_term = ::tcgetattr(tty, &saved) == 0;
    if (is_term) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the Enter key's newline while ECHO is off, so the cursor moves on
        // although the code stays hidden.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    // Ctrl+C here ends the program at once: the terminal gets its echo back.
    const ScopedCleanup restore([&] {
        if (is_term) ::tcsetattr(tty, TCSAFLUSH, &saved);
        [[maybe_unused]] const ssize_t nl = ::write(tty, "\n", 1);
    });
    [[maybe_unused]] const ssize_t w = ::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    // Bytes are read one at a time up to the newline, so nothing after it is consumed; 1024
    // characters is the limit.
    while (line.size() < 1024) {
        const ssize_t n = ::read(tty, &c, 1);
        // A signal can interrupt the read without any input being lost, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error also ends the line; what was typed so far is returned,
        // possibly nothing.
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    if (is_term) ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return line;
}

// Each option with its value's name and nothing more: the parser's own
// notes ("REQUIRED", "Excludes: --discover", "N:INT in [1 - 64]") are for
// its authors, and the help texts already say the same in words.
class HelpFormatter : public CLI::Formatter {
public:
    // Only the text set with option_text() is shown, so an option that takes a value needs that
    // call below or its help line names no value.
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }
};

}  // namespace

ParsedOptions parse_send_options(int argc, char** argv) {
    CLI::App app{"Backs up folders to a Drisk Server over the local network, as the phone app does.\n"
                 "Each FOLDER's own name becomes the first folder of its files on the server.",
                 "drisk-send"};
    app.formatter(std::make_shared<HelpFormatter>());
    SendOptions o;
    app.add_option("FOLDER", o.folders, "folders to back up")->required()->type_name("");
    auto* server = app.add_option("--server", o.server, "the server's address, with its port if not 48620")
                       ->type_name("HOST[:PORT]")
                       ->option_text("HOST[:PORT]");
    auto* discover = app.add_flag("--discover", o.discover,
                                  "find servers on the local network and use the one found (instead of --server)");
    app.add_option("--discover-to", o.discover_to, "with --discover: where to send the discovery request (default: broadcast)")
        ->type_name("ADDRESS[:PORT]")
        ->option_text("ADDRESS[:PORT]")
        ->needs(discover);
    // This forbids giving both, but it allows giving neither; that case is tested after parsing.
    server->excludes(discover);
    app.add_option("--code-file", o.code_file, "read the access code from the first line of FILE")
        ->type_name("FILE")
        ->option_text("FILE");
    app.add_option("--name", o.name, "device name on the server (default: this computer's host name)")
        ->type_name("NAME")
        ->option_text("NAME");
    // The range is checked during parsing, so 0 or 65 ends as a usage error with status 2 before
    // anything connects.
    app.add_option("--jobs", o.jobs,
                   "parallel connections, 1 to " + std::to_string(MAX_JOBS) + " (default " + std::to_string(DEFAULT_JOBS) + ")")
        ->type_name("N")
        ->option_text("N")
        ->check(CLI::Range(1, MAX_JOBS));
    app.add_flag("-q,--quiet", o.quiet, "print only the final counts: new= changed= same= failed= bytes= checked=");
    app.set_version_flag("--version", std::string("drisk-send ") + DRISK_VERSION, "show the version and exit");
    app.footer(
        "The access code comes from --code-file, else from the environment variable DRISK_CODE, else it is asked\n"
        "for on the terminal.\n"
        "\n"
        "Ctrl+C stops after the files being sent and prints what was done; a second Ctrl+C stops at once.\n"
        "\n"
        "Exit status:\n"
        "  0    every file was stored or was already there\n"
        "  1    some files were not stored (they are listed, or counted when the connection broke)\n"
        "  2    usage error: a bad option or folder; nothing was sent\n"
        "  3    the server refused the access code or the device name\n"
        "  4    no server could be reached or found\n"
        "  130  stopped by Ctrl+C");
    // CLI11 reports help and version requests as exceptions derived from ParseError. They must be
    // caught before it, or --help would print as an error and return 2 instead of 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << std::endl;
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        std::cerr << "drisk-send: " << e.what() << "\nRun drisk-send --help for the options.\n";
        return {std::nullopt, 2};
    }
    if (o.server.empty() && !o.discover) {
        std::cerr << "drisk-send: name the server with --server HOST[:PORT], or find it with --discover\n";
        return {std::nullopt, 2};
    }
    return {o, 0};
}

// Splits at the last colon: "nas:5000" gives host "nas" and port 5000, while "nas" alone keeps
// ServerAddress's default port.
ServerAddress parse_server_address(const std::string& text) {
    ServerAddress a;
    a.host = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string port = text.substr(colon + 1);
        char* end = nullptr;
        // strtol reports overflow only through errno, so an old value must be cleared first.
        errno = 0;
        const long value = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
        // The empty test must come first: `end` is still null for "nas:", and reading *end would
        // crash. "80x" fails because parsing stops at the x, and 70000 fails on the range.
        if (port.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65535) {
            throw UsageError("not a port number in " + text);
        }
        a.host = text.substr(0, colon);
        a.port = static_cast<int>(value);
    }
    // Catches an empty text as well as one like ":5000".
    if (a.host.empty()) throw UsageError("no host name in " + text);
    return a;
}

std::string read_access_code(const SendOptions& options, const std::string& server_label) {
    // A named code file is final: if it cannot be read or its first line is blank, that is an
    // error, with no fallback to the environment or the prompt.
    if (!options.code_file.empty()) {
        std::ifstream in(options.code_file);
        if (!in) throw UsageError("cannot read the code file " + options.code_file + ": " + std::strerror(errno));
        std::string line;
        std::getline(in, line);
        line = trim(line);
        if (line.empty()) throw UsageError("the code file " + options.code_file + " holds no code");
        return line;
    }
    // A variable set to nothing counts as not set, and the search goes on to the terminal.
    if (const char* env = std::getenv("DRISK_CODE"); env != nullptr && *env != '\0') return trim(env);
    if (auto typed = prompt_without_echo("Access code for " + server_label + ": ")) {
        const std::string code = trim(*typed);
        if (code.empty()) throw UsageError("no access code given");
        return code;
    }
    throw UsageError("no access code: give --code-file FILE or set DRISK_CODE (there is no terminal to ask on)");
}

std::string default_device_name() {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name is
    // terminated even if it was cut.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Linux computer";
}

}  // namespace drisk::client
