// drisk-load: N phones at once from one process, for the benchmark
// campaign. Prints what the server achieved and what the load itself cost;
// exits with 1 when any file was not answered as expected (or, with
// --verify, not stored as sent), so that a figure never stands for a run
// that went wrong.
#include "client/exit_status.h"
#include "client/load_run.h"
#include "client/send_options.h"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>

namespace drisk::client {
namespace {

// Limits the lines printed, not the count: with 25 failures the heading says 25, 20 are listed,
// and the last line says 5 more.
constexpr std::size_t FAILURES_LISTED = 20;
// A double, so that dividing a byte count keeps the fraction: 1572864 bytes give 1.5.
constexpr double MIB = 1048576.0;

// The host's IPv4 address, looked up once before any phone starts.
std::string numeric_host(const std::string& host) {
    addrinfo hints{};
    // Restricts the answer to IPv4, which the sockaddr_in cast below relies on. Only the first
    // address returned is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        // run() catches this together with the errors of the address parsing and exits with
        // EXIT_USAGE, before any load starts.
        throw UsageError("cannot resolve " + host);
    }
    // INET_ADDRSTRLEN has room for the longest dotted address and its terminating zero. The text
    // is a copy, so the lookup result can be freed before the return.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(res);
    return text;
}

// Writes to stderr, so that the figures on stdout stay one clean line with --json. A failure with
// an empty path is printed with the device alone, without the extra space.
void print_failures(const std::vector<LoadFailure>& failures, const char* what) {
    std::fprintf(stderr, "drisk-load: %zu %s:\n", failures.size(), what);
    for (std::size_t i = 0; i < failures.size() && i < FAILURES_LISTED; ++i) {
        const auto& f = failures[i];
        fmt::print(stderr, "  {}{}{}: {}\n", f.device, f.path.empty() ? "" : " ", f.path, f.reason);
    }
    if (failures.size() > FAILURES_LISTED) fmt::print(stderr, "  ... and {} more.\n", failures.size() - FAILURES_LISTED);
}

void print_report(const LoadSettings& s, const LoadReport& r, bool json) {
    const double files = static_cast<double>(r.files);
    // max_element returns the end iterator for an empty list, which must not be dereferenced;
    // without phone times both figures are 0.
    const double slowest = r.phone_seconds.empty() ? 0 : *std::max_element(r.phone_seconds.begin(), r.phone_seconds.end());
    const double fastest = r.phone_seconds.empty() ? 0 : *std::min_element(r.phone_seconds.begin(), r.phone_seconds.end());
    const double p50 = quantile(r.latencies, 0.5);
    const double p99 = quantile(r.latencies, 0.99);
    // Taking the last element as the maximum relies on the latencies being sorted in ascending
    // order.
    const double max = r.latencies.empty() ? 0 : r.latencies.back();
    // CPU time over elapsed time: 0.5 s of CPU in a run of 2 s gives 0.25, printed as 25.0 % in
    // the text report. It can exceed 1 when several threads are busy.
    const double core_share = r.seconds > 0 ? r.cpu_seconds / r.seconds : 0;
    if (json) {
        // The doubled braces are fmt's escape for a literal brace. The pieces join into one format
        // string, so the arguments must keep the order of the keys. The newline is in an ordinary
        // literal because a raw one would print the backslash and the n.
        fmt::print(R"({{"phones": {}, "files": {}, "bytes": {}, "seconds": {:.4f}, "files_s": {:.1f}, )"
                   R"("mib_s": {:.2f}, "latency_p50_ms": {:.3f}, "latency_p99_ms": {:.3f}, "latency_max_ms": {:.3f}, )"
                   R"("slowest_s": {:.4f}, "fastest_s": {:.4f}, "cpu_s": {:.4f}, "cpu_core_share": {:.4f}, )"
                   R"("connect_retries": {}, "failures": {}}})"
                   "\n",
                   s.phones, r.files, r.bytes, r.seconds, files / r.seconds, static_cast<double>(r.bytes) / MIB / r.seconds,
                   p50 * 1e3, p99 * 1e3, max * 1e3, slowest, fastest, r.cpu_seconds, core_share, r.connect_retries,
                   r.failures.size());
        return;
    }
    fmt::print("{} phones x {} files: {} files, {:.1f} MiB in {:.2f} s: {:.0f} files/s, {:.1f} MiB/s\n", s.phones,
               s.files, r.files, static_cast<double>(r.bytes) / MIB, r.seconds, files / r.seconds,
               static_cast<double>(r.bytes) / MIB / r.seconds);
    // Latencies are held in seconds; the factor 1e3 turns 0.0025 into 2.50 ms.
    fmt::print("answer latency (digest sent to answer read): p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", p50 * 1e3,
               p99 * 1e3, max * 1e3);
    // The ratio shows how evenly the phones were served: 6 s against 4 s gives 1.50x, and 1.00x
    // means that all took equally long. It is printed as 0 when the fastest time is 0.
    fmt::print("phones: slowest {:.2f} s, fastest {:.2f} s ({:.2f}x)\n", slowest, fastest,
               fastest > 0 ? slowest / fastest : 0.0);
    if (r.connect_retries > 0) fmt::print("connections tried again after the server closed them: {}\n", r.connect_retries);
    // CPU seconds become microseconds per file: 0.5 s over 10000 files is 50 us.
    fmt::print("own CPU: {:.3f} s, {:.1f} % of one core, {:.0f} us per file\n", r.cpu_seconds, core_share * 100,
               files > 0 ? r.cpu_seconds * 1e6 / files : 0.0);
}

// Checks all settings first, then runs the load, prints the figures, and only then decides the
// exit status. The figures are therefore printed for a run with failures too, and a script has to
// look at the status.
int run(int argc, char** argv) {
    LoadSettings s;
    std::string server;
    std::string verify;
    bool json = false;
    bool one_source = false;
    CLI::App app{"Runs many phones at once against a Drisk Server, for benchmarks. The access code comes from the "
                 "environment variable DRISK_CODE. Every phone checks and sends its files (made in memory) as the "
                 "phone app does; the exit status is 1 unless every file was answered as new.",
                 "drisk-load"};
    app.add_option("--server", server, "the server's address, with its port if not 48620")->required();
    app.add_option("--phones", s.phones, "phones at once")->check(CLI::Range(1, 4000));
    app.add_option("--files", s.files, "files per phone")->check(CLI::Range(1, 1000000));
    app.add_option("--min-size", s.min_size, "smallest file in bytes")->check(CLI::Range(0, 1 << 30));
    app.add_option("--max-size", s.max_size, "largest file in bytes")->check(CLI::Range(0, 1 << 30));
    app.add_option("--seed", s.seed, "seed of the sizes and the content");
    app.add_option("--name-prefix", s.name_prefix, "device names are this and the phone's number");
    app.add_flag("--one-source", one_source, "every phone connects from the same address");
    app.add_option("--verify", verify, "afterwards compare every stored file below this backup folder with what was sent");
    app.add_flag("--json", json, "print the figures as one line of JSON");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help through this exception. exit() prints the text and returns 0
        // for help, which counts as success; its other codes all become EXIT_USAGE.
        return app.exit(e) == 0 ? EXIT_ALL_STORED : EXIT_USAGE;
    }
    // The range checks above look at each option alone, so the pair is compared here, after
    // parsing. Equal sizes are allowed.
    if (s.max_size < s.min_size) {
        std::fprintf(stderr, "drisk-load: --max-size is below --min-size\n");
        return EXIT_USAGE;
    }
    const char* code = std::getenv("DRISK_CODE");
    // A variable that is set but empty is treated like one that is not set.
    if (code == nullptr || *code == '\0') {
        std::fprintf(stderr, "drisk-load: set the access code in the environment variable DRISK_CODE\n");
        return EXIT_USAGE;
    }
    s.code = code;
    s.own_sources = !one_source;
    try {
        const ServerAddress address = parse_server_address(server);
        s.host = numeric_host(address.host);
        s.port = address.port;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "drisk-load: %s\n", e.what());
        return EXIT_USAGE;
    }

    // The same plan serves the load and the check of the stored files, so that both work from one
    // description of what was sent.
    const LoadPlan plan(s);
    const LoadReport report = run_load(s, plan);
    print_report(s, report, json);
    if (!report.failures.empty()) {
        print_failures(report.failures, "files or phones were not answered as expected");
        return EXIT_SOME_FAILED;
    }
    // Reached only when every file was answered as expected; after failures the stored files are
    // not compared.
    if (!verify.empty()) {
        const auto wrong = verify_stored(verify, plan.phones());
        if (!wrong.empty()) {
            print_failures(wrong, "stored files differ from what was sent");
            return EXIT_SOME_FAILED;
        }
    }
    return EXIT_ALL_STORED;
}

}  // namespace
}  // namespace drisk::client

int main(int argc, char** argv) { return drisk::client::run(argc, argv); }
