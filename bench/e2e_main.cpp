// drisk-bench-e2e: the real drisk-server program on loopback, driven through
// the phone-side client library, with the content held in memory so that the
// figures are the server's (the client reads no disk and hashes nothing while
// the clock runs). Prints MiB/s, files/s, the server's peak resident memory
// and its CPU seconds for each workload, then the peak of a 1 MiB and of a
// 1 GiB upload, which should be the same.
#include "bench_support.h"
#include "service/crypto.h"
#include "client/phone_client.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace drisk::bench {
namespace {
namespace fs = std::filesystem;
using client::PhoneClient;
using client::PutStatus;

constexpr std::size_t MIB = 1048576;
constexpr std::int64_t PHONE_MTIME_MS = 1714571110000;  // any fixed time after 1970

// The result of one workload. `peak` (in bytes) and `cpu` cover the server process from its start,
// while `seconds` covers just the timed part. `files` counts files sent, or files asked about when
// nothing is sent.
struct Row {
    std::string name;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    double seconds = 0;
    std::int64_t peak = 0;
    double cpu = 0;
};

// The defaults for a run. `folders` has no command-line option, so it changes only here.
struct Options {
    fs::path server = DRISK_SERVER_BINARY;
    int big_files = 8;
    int big_mib = 128;
    int small_files = 10000;
    int folders = 100;
    bool memory_only = false;
};

// One file to send from memory: its device path, where its bytes come from,
// and its digest, computed before the clock starts.
struct MemFile {
    std::string path;
    // A view, not a copy: the string that owns the bytes must outlive this record and stay
    // unchanged.
    std::string_view content;
    client::Sha256Digest digest{};
};

// Has no meaning as a time of day; only the difference of two calls is used.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

PhoneClient connect(const ServerProcess& server) {
    return PhoneClient("127.0.0.1", server.port(), BENCH_CODE, "Bench", std::chrono::seconds(300));
}

// announce, chunks of at most 1 MiB, L = 0 and the digest, the answer.
PutStatus send(PhoneClient& phone, const MemFile& f) {
    if (auto refused = phone.announce(f.path, static_cast<std::int64_t>(f.content.size()), PHONE_MTIME_MS)) {
        throw std::runtime_error(f.path + " refused: " + refused->reason);
    }
    // A file of 2.5 MiB goes out as 1, 1 and 0.5 MiB, and an empty one sends no chunk at all.
    // Cutting a string_view copies no bytes.
    for (std::size_t off = 0; off < f.content.size(); off += MIB) phone.send_chunk(f.content.substr(off, MIB));
    phone.finish_content(f.digest);
    const auto r = phone.read_put_result();
    // Only an error throws here. The other outcomes go back to the caller, which decides whether
    // they fit its workload.
    if (r.status == PutStatus::error) throw std::runtime_error(f.path + " failed: " + r.reason);
    return r.status;
}

// Keeps the order of `files`, so that answer i of a check belongs to file i.
std::vector<client::CheckEntry> entries_of(const std::vector<MemFile>& files) {
    std::vector<client::CheckEntry> out;
    out.reserve(files.size());
    for (const auto& f : files) out.push_back({f.path, static_cast<std::int64_t>(f.content.size()), PHONE_MTIME_MS});
    return out;
}

// Checks every file in batches of at most 5000; returns how many the server needs.
std::size_t check_all(PhoneClient& phone, const std::vector<client::CheckEntry>& all, std::vector<bool>* needed) {
    std::size_t count = 0;
    // The end of a batch is capped at the size of the list: with batches of 5000, 12000 entries
    // are asked about as 5000, 5000 and 2000.
    for (std::size_t first = 0; first < all.size(); first += client::CHECK_BATCH_MAX) {
        const std::vector<client::CheckEntry> batch(all.begin() + static_cast<std::ptrdiff_t>(first),
                                                    all.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                      all.size(), first + client::CHECK_BATCH_MAX)));
        const auto answers = phone.check(batch);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // An entry the server calls invalid would distort the counts, so it ends the
            // benchmark.
            if (answers[i] == client::Need::invalid) throw std::runtime_error(batch[i].path + " is invalid");
            const bool yes = answers[i] == client::Need::yes;
            count += yes;
            // Appends, so the caller must pass an empty vector for its indexes to match the list.
            // Null means that only the count is wanted.
            if (needed != nullptr) needed->push_back(yes);
        }
    }
    return count;
}

Row finish(const std::string& name, std::int64_t files, std::int64_t bytes, double start, ServerProcess& server) {
    // Members in a braced list are evaluated from left to right: the clock is read first, so
    // reading /proc does not count as working time. All of it comes before stop(), after which
    // /proc has no figures for the server.
    Row r{name, files, bytes, now_seconds() - start, server.peak_rss(), server.cpu()};
    server.stop();
    return r;
}

// Runs a first backup on a server of its own. The backup folder must not hold these files yet,
// because any outcome other than "stored new" ends the run.
Row upload_all(const std::string& name, const Options& o, const fs::path& home, const fs::path& backup,
               const std::vector<MemFile>& files) {
    ServerProcess server(o.server, home, backup);
    // Taken once the server accepts connections, so its start is left out; connecting, the check
    // and the uploads are all timed.
    const double start = now_seconds();
    auto phone = connect(server);
    std::vector<bool> needed;
    check_all(phone, entries_of(files), &needed);
    std::int64_t bytes = 0;
    std::int64_t sent = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!needed[i]) continue;
        if (send(phone, files[i]) != PutStatus::stored_new) throw std::runtime_error(files[i].path + " was not new");
        // Counts what was really sent, not what was offered, so the rates stay true if the server
        // skips a file.
        bytes += static_cast<std::int64_t>(files[i].content.size());
        ++sent;
    }
    phone.end();
    return finish(name, sent, bytes, start, server);
}

// Needs the backup folder that upload_all has just filled with the same files. The server is a new
// process, so it has to answer from what the earlier one left on disk, not from memory.
Row check_only(const std::string& name, const Options& o, const fs::path& home, const fs::path& backup,
               const std::vector<MemFile>& files) {
    ServerProcess server(o.server, home, backup);
    const auto all = entries_of(files);
    const double start = now_seconds();
    auto phone = connect(server);
    const std::size_t needed = check_all(phone, all, nullptr);
    phone.end();
    // Zero bytes, as no content travels; the MiB/s column shows 0.0 for this row.
    Row r = finish(name, static_cast<std::int64_t>(files.size()), 0, start, server);
    // Tested after the server has stopped and the time is taken. A count above zero means that
    // files already backed up were not recognized, and the row would not measure what its name
    // says.
    if (needed != 0) throw std::runtime_error(fmt::format("{} unchanged files were asked for again", needed));
    return r;
}

// One upload of `total` bytes made of the same 1 MiB chunk again and again.
Row one_upload(const std::string& name, const Options& o, const fs::path& home, const fs::path& backup,
               std::int64_t total) {
    // The single chunk is all the content this side holds, even for 1 GiB. `total` must be a
    // multiple of 1 MiB, since whole chunks are sent: 1.5 MiB would be announced but 2 MiB sent.
    std::string chunk(MIB, '\0');
    fill_random(chunk.data(), chunk.size(), 7);
    Sha256 digest;
    // Hashes the same sequence of chunks that is sent below, 1024 of them for 1 GiB, before the
    // clock starts.
    for (std::int64_t off = 0; off < total; off += static_cast<std::int64_t>(MIB)) digest.update(chunk);
    const Digest d = digest.finish();
    client::Sha256Digest phone_digest{};
    // The service and the client library each have a digest type of their own, hence the copy byte
    // by byte.
    std::copy(d.begin(), d.end(), phone_digest.begin());

    ServerProcess server(o.server, home, backup);
    const double start = now_seconds();
    auto phone = connect(server);
    if (auto refused = phone.announce("Memory/one.bin", total, PHONE_MTIME_MS)) throw std::runtime_error(refused->reason);
    for (std::int64_t off = 0; off < total; off += static_cast<std::int64_t>(MIB)) phone.send_chunk(chunk);
    phone.finish_content(phone_digest);
    if (phone.read_put_result().status != PutStatus::stored_new) throw std::runtime_error("the upload failed");
    phone.end();
    return finish(name, 1, total, start, server);
}

void print(const std::vector<Row>& rows) {
    fmt::print("{:<34} {:>7} {:>10} {:>8} {:>9} {:>9} {:>10} {:>7}\n", "workload", "files", "MiB", "seconds",
               "MiB/s", "files/s", "peak RSS", "CPU s");
    for (const auto& r : rows) {
        const double mib = static_cast<double>(r.bytes) / MIB;
        fmt::print("{:<34} {:>7} {:>10.1f} {:>8.2f} {:>9.1f} {:>9.0f} {:>6.1f} MiB {:>7.2f}\n", r.name, r.files, mib,
                   r.seconds, mib / r.seconds, static_cast<double>(r.files) / r.seconds,
                   static_cast<double>(r.peak) / MIB, r.cpu);
    }
    std::fflush(stdout);
}

int run(const Options& o) {
    TempDir tmp("drisk-bench-e2e-");
    fmt::print("drisk-bench-e2e: server {}, scratch {}\n\n", o.server.string(), tmp.path().string());
    std::vector<Row> rows;

    // W1: a few large files. One random block per file, different per file.
    if (!o.memory_only) {
        const std::size_t size = static_cast<std::size_t>(o.big_mib) * MIB;
        std::string block(size, '\0');
        fill_random(block.data(), block.size(), 1);
        // Holds all large files at once: with the defaults, 8 x 128 MiB = 1 GiB besides the block.
        std::vector<std::string> contents;
        std::vector<MemFile> files;
        for (int i = 0; i < o.big_files; ++i) {
            // Same bulk, different first bytes: every file is its own content.
            std::string c = block;
            fill_random(c.data(), 4096, 100 + static_cast<std::uint64_t>(i));
            contents.push_back(std::move(c));
        }
        // A second loop, because the records hold views into `contents`: it must have stopped
        // growing before they are made.
        for (int i = 0; i < o.big_files; ++i) {
            files.push_back({fmt::format("Large/f{}.bin", i), contents[static_cast<std::size_t>(i)], {}});
            files.back().digest = client::sha256_of(files.back().content);
        }
        // The workloads share one home folder; each server start rewrites the settings in it with
        // its own port and backup folder.
        rows.push_back(upload_all(fmt::format("W1 {} x {} MiB, first", o.big_files, o.big_mib), o, tmp / "home",
                                  tmp / "w1", files));
        fs::remove_all(tmp / "w1");
    }

    // W2 and W3: many small files in folders, sizes 4..64 KiB from a fixed seed.
    if (!o.memory_only) {
        std::mt19937_64 rng(2024);
        std::uniform_int_distribution<std::size_t> size_of(4096, 65536);
        // Large enough that no cut is shortened: the greatest offset, 65535, plus the greatest
        // size, 65536, stays below 196608.
        std::string pool(2 * 65536 + 65536, '\0');
        fill_random(pool.data(), pool.size(), 2);
        std::vector<std::string> contents;
        contents.reserve(static_cast<std::size_t>(o.small_files));
        for (int i = 0; i < o.small_files; ++i) {
            // Offsets move on by 4099 and wrap at 65536: file 1 starts at 4099, file 15 at 61485
            // and file 16 at 48.
            std::string c = pool.substr(static_cast<std::size_t>(i) * 4099 % 65536, size_of(rng));
            // New first bytes from a seed of its own, so that two files cut from overlapping parts
            // of the pool still differ.
            fill_random(c.data(), 16, 1000 + static_cast<std::uint64_t>(i));
            contents.push_back(std::move(c));
        }
        std::vector<MemFile> files;
        for (int i = 0; i < o.small_files; ++i) {
            const auto& c = contents[static_cast<std::size_t>(i)];
            files.push_back({fmt::format("Small/d{:02}/f{:05}.bin", i % o.folders, i), c, client::sha256_of(c)});
        }
        rows.push_back(upload_all(fmt::format("W2 {} x 4-64 KiB, first", o.small_files), o, tmp / "home",
                                  tmp / "w2", files));
        // Must come after W2 and before its folder is removed, since it checks the files stored
        // there.
        rows.push_back(check_only(fmt::format("W3 {} unchanged, check only", o.small_files), o, tmp / "home",
                                  tmp / "w2", files));
        fs::remove_all(tmp / "w2");
    }

    // Memory does not grow with the file: one upload of 1 MiB and one of 1 GiB.
    rows.push_back(one_upload("one upload of 1 MiB", o, tmp / "home", tmp / "m1", static_cast<std::int64_t>(MIB)));
    fs::remove_all(tmp / "m1");
    rows.push_back(
        one_upload("one upload of 1 GiB", o, tmp / "home", tmp / "m2", static_cast<std::int64_t>(1024 * MIB)));
    fs::remove_all(tmp / "m2");

    print(rows);
    // The 1 MiB and 1 GiB rows are the last two with or without --memory-only. A workload added
    // after them would break this choice.
    const auto& small = rows[rows.size() - 2];
    const auto& large = rows.back();
    fmt::print("\nserver peak for 1 MiB: {:.1f} MiB, for 1 GiB: {:.1f} MiB ({:+.1f} MiB)\n",
               static_cast<double>(small.peak) / MIB, static_cast<double>(large.peak) / MIB,
               static_cast<double>(large.peak - small.peak) / MIB);
    return 0;
}

}  // namespace
}  // namespace drisk::bench

int main(int argc, char** argv) {
    drisk::bench::Options o;
    CLI::App app{"End-to-end benchmark of drisk-server over loopback", "drisk-bench-e2e"};
    app.add_option("--server", o.server, "the drisk-server program");
    app.add_option("--big-files", o.big_files, "number of large files (W1)");
    app.add_option("--big-mib", o.big_mib, "size of each large file in MiB (W1)");
    app.add_option("--small-files", o.small_files, "number of small files (W2, W3)");
    app.add_flag("--memory-only", o.memory_only, "only the 1 MiB and 1 GiB uploads");
    // Returns from main by itself after --help or a bad option.
    CLI11_PARSE(app, argc, argv);
    // Catching here makes the stack unwind, so a server still running is stopped by its destructor
    // before the program ends.
    try {
        return drisk::bench::run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drisk-bench-e2e: %s\n", e.what());
        return 1;
    }
}
