// drisk-bench-intake: what hosts that never prove the code cost a phone. The
// real server program runs as a child process; hostile hosts on several
// loopback addresses keep its handshake places full and reopen whatever it
// closes, while a phone from an address of its own runs rounds of handshake,
// small uploads and end, and then drisk-send backs up a folder, timed against
// the same backup without the flood. The server's threads and descriptors
// are sampled from /proc throughout. Prints one line of JSON.
#include "bench_support.h"
#include "client/flood.h"
#include "client/phone_client.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace drisk::bench {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t entries_in(const fs::path& dir) {
    // The error-code forms keep this from throwing when the process or one of its entries vanishes
    // during the scan; an exception in the sampling thread would end the program. A folder that
    // cannot be opened counts as 0.
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The server's threads and open descriptors, sampled every few milliseconds.
class Sampler {
public:
    explicit Sampler(pid_t pid) : proc_(fs::path("/proc") / std::to_string(pid)), thread_([this] { run(); }) {}
    ~Sampler() {
        // The flag must be set before the join, or the loop in run() would never end.
        stop_ = true;
        thread_.join();
    }
    std::size_t peak_threads() const { return threads_.load(); }
    std::size_t peak_fds() const { return fds_.load(); }
    void reset() {
        threads_ = 0;
        fds_ = 0;
    }

private:
    void run() {
        while (!stop_) {
            // /proc keeps one entry per thread in "task" and one per open descriptor in "fd", so
            // counting entries gives the figures. A peak that falls between two samples is not
            // seen.
            threads_ = std::max(threads_.load(), entries_in(proc_ / "task"));
            fds_ = std::max(fds_.load(), entries_in(proc_ / "fd"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const fs::path proc_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> threads_{0};
    std::atomic<std::size_t> fds_{0};
    // Declared last because members are initialized in this order, and run() uses those above as
    // soon as the thread starts.
    std::thread thread_;
};

// drisk-send of `folder` as device `name`; its time in seconds, or a
// negative number if it did not end with status 0.
double timed_send(const std::string& send, int port, const fs::path& folder, const std::string& name) {
    const std::string server = fmt::format("127.0.0.1:{}", port);
    const std::string dir = folder.string();
    const char* argv[] = {send.c_str(), "--server", server.c_str(), "--name", name.c_str(), "-q", dir.c_str(), nullptr};
    const std::string code = std::string("DRISK_CODE=") + BENCH_CODE;
    // The whole environment of the child, with the access code passed here and not among the
    // arguments.
    const char* envp[] = {code.c_str(), "PATH=/usr/bin:/bin", nullptr};
    const auto t = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, send.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                      const_cast<char* const*>(envp)) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = seconds_since(t);
    // A run that fails after 2.5 seconds gives -2.5, so the printed figure still tells how long it
    // took, and the caller only has to test the sign.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -s;
}

int run(int argc, char** argv) {
    CLI::App app{"drisk-bench-intake: a phone and drisk-send against hosts that never prove the code"};
    std::string server = DRISK_SERVER_BINARY;
    std::string send = DRISK_SEND_BINARY;
    int addresses = 4;
    std::size_t per_address = 64;
    int rounds = 100;
    int files = 2000;
    bool wrong_code = false;
    app.add_option("--server", server, "the drisk-server program");
    app.add_option("--send", send, "the drisk-send program");
    app.add_option("--addresses", addresses, "hostile source addresses, 127.0.0.2 and up")->check(CLI::Range(1, 200));
    app.add_option("--per-address", per_address, "connections each hostile address keeps open");
    app.add_option("--rounds", rounds, "phone rounds (handshake, 20 small files, end)");
    app.add_option("--files", files, "files in the folder that drisk-send backs up");
    app.add_flag("--wrong-code", wrong_code, "hostile hosts send a wrong code instead of staying silent");
    CLI11_PARSE(app, argc, argv);

    TempDir scratch("drisk-bench-intake");
    const fs::path folder = scratch.path() / "send";
    // As large as the largest file: 1024 + 15 * 1024 = 16384 bytes. Sizes run from 1 KiB (i = 0)
    // to 16 KiB (i = 15) and then start again.
    std::vector<char> content(16384);
    for (int i = 0; i < files; ++i) {
        const fs::path p = folder / fmt::format("d{:02}", i % 50) / fmt::format("f{:05}.bin", i);
        fs::create_directories(p.parent_path());
        const std::size_t size = 1024 + static_cast<std::size_t>(i % 16) * 1024;
        // A seed per file gives each its own content, the same again in the next run.
        fill_random(content.data(), size, static_cast<std::uint64_t>(i) + 1);
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    }

    // Declared before the sampler and the flood, which are therefore destroyed first, while the
    // server still exists.
    ServerProcess srv(server, scratch.path() / "home", scratch.path() / "backups");
    // Rounds of a phone: handshake, 20 small files, end. How many completed,
    // and each one's time in seconds, sorted.
    const std::string picture(4096, 'p');
    const auto phone_rounds = [&](const std::string& name, std::vector<double>& times) {
        int done = 0;
        for (int round = 0; round < rounds; ++round) {
            const auto t = Clock::now();
            try {
                client::PhoneClient phone("127.0.0.1", srv.port(), BENCH_CODE, name, std::chrono::seconds(30));
                bool ok = true;
                for (int f = 0; f < 20; ++f) {
                    // The upload stands to the left of && so that it runs even when an earlier one
                    // in the round did not succeed; otherwise the rest of the round would be
                    // skipped and its time too short.
                    ok = phone.put_bytes(fmt::format("Round{:03}/{:02}.jpg", round, f), picture, 1).status ==
                             client::PutStatus::stored_new &&
                         ok;
                }
                phone.end();
                done += ok ? 1 : 0;
            } catch (const client::ClientError& e) {
                // A failed round is reported and not counted as done, but its time is still
                // recorded below, so the figures include rounds that ended in an error.
                std::fprintf(stderr, "round %d: %s\n", round, e.what());
            }
            times.push_back(seconds_since(t));
        }
        // The median and the maximum printed at the end rely on this order.
        std::ranges::sort(times);
        return done;
    };
    Sampler sampler(srv.pid());
    // Leaves time for several samples of the server at rest, at about 5 ms each.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t idle_threads = sampler.peak_threads();
    const std::size_t idle_fds = sampler.peak_fds();
    const double send_alone = timed_send(send, srv.port(), folder, "Alone");
    std::vector<double> alone_times;
    // The baseline for round times, taken before the flood starts. Its count of completed rounds
    // is not used.
    phone_rounds("Quiet phone", alone_times);

    std::vector<std::string> from;
    for (int i = 0; i < addresses; ++i) from.push_back(fmt::format("127.0.0.{}", i + 2));
    // Drops the peaks of the quiet phase, so that the printed ones belong to the time under flood.
    sampler.reset();
    const auto flood_start = Clock::now();
    client::Flood flood(srv.port(), from, per_address,
                        wrong_code ? client::Flood::Kind::wrong_code : client::Flood::Kind::silent);
    // Lets the flood take hold before anything is measured: until the server has closed 1000
    // connections, or for 500 x 10 ms = 5 seconds if it closes fewer.
    for (int i = 0; i < 500 && flood.closed_by_server() < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> times;
    const int done = phone_rounds("Phone", times);

    const double send_flooded = timed_send(send, srv.port(), folder, "Flooded");
    const double flood_seconds = seconds_since(flood_start);
    // Read right after the time, so that the closures per second relate to the same span, which
    // includes the wait, the phone's rounds and the folder backup.
    const std::size_t cut = flood.closed_by_server();
    // Expects sorted times. For an even count it takes the upper of the two middle values: index
    // 50 of 100.
    const auto median = [](const std::vector<double>& t) { return t.empty() ? 0.0 : t[t.size() / 2]; };
    std::printf("{\"addresses\": %d, \"per_address\": %zu, \"kind\": \"%s\", \"rounds_done\": %d, \"rounds\": %d, "
                "\"round_median_s\": %.4f, \"round_max_s\": %.4f, "
                "\"quiet_round_median_s\": %.4f, \"quiet_round_max_s\": %.4f, \"idle_threads\": %zu, \"idle_fds\": %zu, "
                "\"peak_threads\": %zu, \"peak_fds\": %zu, \"send_files\": %d, \"send_alone_s\": %.2f, "
                "\"send_flooded_s\": %.2f, \"flood_s\": %.1f, \"closed_by_server\": %zu, \"closed_per_s\": %.0f}\n",
                addresses, per_address, wrong_code ? "wrong-code" : "silent", done, rounds,
                median(times), times.empty() ? 0.0 : times.back(), median(alone_times),
                alone_times.empty() ? 0.0 : alone_times.back(), idle_threads,
                idle_fds, sampler.peak_threads(), sampler.peak_fds(), files, send_alone, send_flooded, flood_seconds,
                cut, static_cast<double>(cut) / flood_seconds);
    // Success needs all phone rounds and the backup under flood to have completed. The backup
    // without the flood is printed but does not affect the status.
    return done == rounds && send_flooded > 0 ? 0 : 1;
}

}  // namespace
}  // namespace drisk::bench

int main(int argc, char** argv) { return drisk::bench::run(argc, argv); }
