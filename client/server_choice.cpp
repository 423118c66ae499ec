/*
 * Finds servers by a discovery request and settles on one address. Replies are gathered for a
 * fixed time and reduced to distinct servers; a single one is taken at once, and several are
 * offered as a numbered list. No reply or a failed request throws ServerUnreachable, while a
 * choice that cannot be made throws UsageError.
 */
#include "client/server_choice.h"

#include "client/send_options.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace drisk::client {
namespace {

// Spent in full on each discovery, even if a server answers at once, because others may still
// reply.
constexpr auto WAIT = std::chrono::milliseconds(1500);

}  // namespace

ServerAddress discover_server(const std::string& to, std::FILE* out, bool quiet) {
    const ServerAddress where = parse_server_address(to);
    std::vector<DiscoveredServer> found;
    try {
        found = discover(where.host, where.port, WAIT);
    } catch (const ClientError& e) {
        throw ServerUnreachable(std::string("Discovery failed: ") + e.what() + ".");
    }
    // A server may answer on several interfaces' broadcasts; keep one of each.
    std::vector<DiscoveredServer> servers;
    for (const auto& s : found) {
        // Address and port decide; the name kept is the first reply's.
        const bool seen = std::any_of(servers.begin(), servers.end(), [&](const DiscoveredServer& k) {
            return k.address == s.address && k.port == s.port;
        });
        if (!seen) servers.push_back(s);
    }
    if (servers.empty()) {
        throw ServerUnreachable("No Drisk Server answered the discovery request sent to " + where.host + ":" +
                                std::to_string(where.port) + ". " + UNREACHABLE_HINT +
                                " (Some networks block discovery: name the server with --server HOST.)");
    }
    if (servers.size() == 1) {
        if (!quiet) fmt::print(out, "Found {} at {}:{}.\n", servers[0].name, servers[0].address, servers[0].port);
        return {servers[0].address, servers[0].port};
    }
    // With stdin redirected nobody can answer, so the run ends here instead of reading a choice
    // from a pipe.
    if (::isatty(STDIN_FILENO) == 0) {
        throw UsageError(fmt::format("{} servers answered; choose one with --server HOST:PORT.", servers.size()));
    }
    fmt::print(out, "Servers found:\n");
    for (std::size_t i = 0; i < servers.size(); ++i) {
        fmt::print(out, "  {}. {} at {}:{}\n", i + 1, servers[i].name, servers[i].address, servers[i].port);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        fmt::print(out, "Which one? [1-{}]: ", servers.size());
        std::fflush(out);
        std::string line;
        // End of input, such as Ctrl+D, skips the remaining attempts.
        if (!std::getline(std::cin, line)) break;
        try {
            const auto pick = std::stoul(line);
            // The list counts from 1, so "2" picks servers[1]; the lower bound keeps 0 from
            // wrapping around in pick - 1.
            if (pick >= 1 && pick <= servers.size()) return {servers[pick - 1].address, servers[pick - 1].port};
        } catch (const std::exception&) {
            // not a number: ask again
        }
    }
    throw UsageError("no server chosen");
}

}  // namespace drisk::client
