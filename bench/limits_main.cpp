// drisk-bench-limits: what this machine can do at best, for the campaign to
// hold the server's figures against: SHA-256 on one core, large writes ended
// by fsync (one stream, and the large-file workload's parallel shape),
// durable small-file creates (write, fsync, rename, fsync of the folder: what
// the server does per stored file) by 1 and by N threads, durable replaces
// that keep the old copy (what it does per changed file), and lstat calls on
// paths like the server's. Prints one line of JSON.
//
// The campaign measures each limit just before the workload it bounds, in
// the same scratch folder, with the workload's own files (--files-from), so
// that a limit and its workload differ only in who does the work.
#include "bench_support.h"
#include "service/crypto.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace drisk::bench {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t MIB = 1048576;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done <= 0) throw std::runtime_error("write failed");
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

bool sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

double process_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Per second of this process's CPU, not of the clock: the campaign takes
// the hashing out of the server's CPU with it, and on a machine that other
// work keeps busy the clock would count the time spent waiting for a core.
double sha256_mib_s(std::size_t mib) {
    std::vector<char> block(MIB);
    fill_random(block.data(), block.size(), 5);
    Sha256 h;
    const double t = process_cpu_seconds();
    for (std::size_t i = 0; i < mib; ++i) h.update(block.data(), block.size());
    h.finish();
    return static_cast<double>(mib) / (process_cpu_seconds() - t);
}

// `files` files sharing `mib` MiB, written at once by as many threads, each
// ended by one fsync. With `writeback`, each thread starts writeback every
// 8 MiB as it goes, waits for the step before and drops it from the cache
// (what the server does for a large upload).
double write_fsync_mib_s(const fs::path& dir, int files, std::size_t mib, bool writeback) {
    constexpr std::size_t WRITEBACK_STEP = 8;
    const std::size_t each = mib / static_cast<std::size_t>(files);
    std::atomic<bool> failed{false};
    const double t = now();
    std::vector<std::thread> writers;
    for (int f = 0; f < files; ++f) {
        writers.emplace_back([&, f] {
            std::vector<char> block(MIB);
            fill_random(block.data(), block.size(), 6 + static_cast<std::uint64_t>(f));
            const fs::path file = dir / fmt::format("write-{}.bin", f);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                failed = true;
                return;
            }
            try {
                for (std::size_t i = 1; i <= each && !failed; ++i) {
                    write_all(fd, block.data(), block.size());
                    if (writeback && i % WRITEBACK_STEP == 0) {
                        const auto step = static_cast<off_t>(WRITEBACK_STEP * MIB);
                        const auto end = static_cast<off_t>(i * MIB);
                        ::sync_file_range(fd, end - step, step, SYNC_FILE_RANGE_WRITE);
                        if (end > step) {
                            ::sync_file_range(fd, end - 2 * step, step,
                                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                  SYNC_FILE_RANGE_WAIT_AFTER);
                            ::posix_fadvise(fd, end - 2 * step, step, POSIX_FADV_DONTNEED);
                        }
                    }
                }
                if (::fsync(fd) != 0) failed = true;
            } catch (const std::exception&) {
                failed = true;
            }
            ::close(fd);
        });
    }
    for (auto& w : writers) w.join();
    const double rate = static_cast<double>(each) * files / (now() - t);
    for (int f = 0; f < files; ++f) fs::remove(dir / fmt::format("write-{}.bin", f));
    if (failed) throw std::runtime_error("write failed");
    return rate;
}

// A file's content to create durably, and where it goes below the folder.
struct Item {
    std::string relative;
    std::vector<char> content;
};

// The files below `from` (sorted by path), read into memory before any
// timing. Without `from`, `count` files of 32 KiB (near the mean of the
// small-file workload) in one folder.
std::vector<Item> items_to_create(const std::string& from, int count) {
    std::vector<Item> items;
    if (from.empty()) {
        std::vector<char> content(32768);
        fill_random(content.data(), content.size(), 7);
        for (int i = 0; i < count; ++i) items.push_back({fmt::format("f{}", i), content});
        return items;
    }
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        if (e.is_regular_file()) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        Item item{fs::relative(p, from).string(), std::vector<char>(fs::file_size(p))};
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot read " + p.string());
        const ssize_t n = ::read(fd, item.content.data(), item.content.size());
        ::close(fd);
        if (n != static_cast<ssize_t>(item.content.size())) throw std::runtime_error("short read of " + p.string());
        items.push_back(std::move(item));
    }
    if (items.empty()) throw std::runtime_error("no files below " + from);
    return items;
}

fs::path temporary_beside(const fs::path& target) {
    return target.parent_path() / (".tmp-" + target.filename().string());
}

// A new file with the item's content, synced; false when any step failed.
bool write_synced(const fs::path& file, const Item& item) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    try {
        write_all(fd, item.content.data(), item.content.size());
    } catch (const std::exception&) {
        ok = false;
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// What the server does per stored file: a temporary file written and
// synced, renamed into place, the folder synced. `threads` threads share
// `count` items (thread t takes every t-th, the list repeated as needed);
// with `own_folders` each thread writes into a folder of its own, as phones
// each write into their device folder, otherwise the items keep their
// relative paths, as one phone's connections share its folders.
struct Creates {
    double per_s;
    double cpu_us_each;  // user + system CPU of the process per file
};

Creates durable_creates(const fs::path& dir, const std::vector<Item>& items, std::size_t count, int threads,
                        bool own_folders) {
    const fs::path root = dir / "creates";
    std::vector<std::vector<std::pair<fs::path, const Item*>>> work(static_cast<std::size_t>(threads));
    for (std::size_t i = 0; i < count; ++i) {
        const Item& item = items[i % items.size()];
        const auto t = i % static_cast<std::size_t>(threads);
        const fs::path target = own_folders ? root / fmt::format("t{}", t) / fmt::format("f{}", i)
                                            : root / fmt::format("r{}", i / items.size()) / item.relative;
        fs::create_directories(target.parent_path());
        work[t].emplace_back(target, &item);
    }
    sync_dir(root);
    std::atomic<bool> failed{false};
    const double cpu0 = process_cpu_seconds();
    const double t0 = now();
    std::vector<std::thread> workers;
    for (const auto& mine : work) {
        workers.emplace_back([&failed, &mine] {
            for (const auto& [target, item] : mine) {
                if (failed) return;
                const fs::path tmp = temporary_beside(target);
                const bool ok = write_synced(tmp, *item);
                if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0 || !sync_dir(target.parent_path())) {
                    failed = true;
                    return;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    const Creates out{static_cast<double>(count) / (now() - t0),
                      (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(count)};
    fs::remove_all(root);
    if (failed) throw std::runtime_error("durable creates failed");
    return out;
}

// What the server does per changed file: the new content written to a
// temporary file and synced, the stored copy renamed into the versions
// folder and that folder synced (the old copy is safe before anything else
// happens), the temporary file renamed into place and its folder synced.
// One thread, over the first `count` items, stored beforehand.
Creates durable_replaces(const fs::path& dir, const std::vector<Item>& items, std::size_t count) {
    const fs::path root = dir / "replaces";
    const fs::path versions = root / "versions";
    count = std::min(count, items.size());
    fs::create_directories(versions);
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path target = root / items[i].relative;
        fs::create_directories(target.parent_path());
        fs::create_directories((versions / items[i].relative).parent_path());
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + target.string());
        write_all(fd, items[i].content.data(), items[i].content.size());
        ::close(fd);
    }
    ::sync();
    const double cpu0 = process_cpu_seconds();
    const double t0 = now();
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path target = root / items[i].relative;
        const fs::path tmp = temporary_beside(target);
        const fs::path kept = versions / items[i].relative;
        const bool ok = write_synced(tmp, items[i]);
        if (!ok || ::rename(target.c_str(), kept.c_str()) != 0 || !sync_dir(kept.parent_path()) ||
            ::rename(tmp.c_str(), target.c_str()) != 0 || !sync_dir(target.parent_path())) {
            throw std::runtime_error("durable replace of " + target.string() + " failed");
        }
    }
    const Creates out{static_cast<double>(count) / (now() - t0),
                      (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(count)};
    fs::remove_all(root);
    return out;
}

double lstat_per_s(const fs::path& dir, int count) {
    const fs::path tree = dir / "stat-tree";
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const fs::path p = tree / fmt::format("d{:02}", i % 100) / fmt::format("f{:05}.bin", i);
        fs::create_directories(p.parent_path());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
        paths.push_back(p.string());
    }
    constexpr int PASSES = 5;
    struct stat st {};
    const double t = now();
    for (int pass = 0; pass < PASSES; ++pass) {
        for (const auto& p : paths) {
            if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p);
        }
    }
    const double rate = static_cast<double>(count) * PASSES / (now() - t);
    fs::remove_all(tree);
    return rate;
}

}  // namespace
}  // namespace drisk::bench

int main(int argc, char** argv) {
    using namespace drisk::bench;
    std::string dir;
    std::string measure = "sha,write,creates,replaces,lstat,threads";
    std::size_t write_mib = 1024;
    int write_files = 8;
    int creates = 1000;
    std::string files_from;
    std::vector<int> thread_counts = {8, 50};
    int thread_files = 10000;
    int replaces = 1000;
    CLI::App app{"Measures this machine's limits for the benchmark campaign", "drisk-bench-limits"};
    app.add_option("--dir", dir, "scratch folder on the file system under test")->required();
    app.add_option("--measure", measure, "what to measure, of sha,write,creates,replaces,lstat,threads");
    app.add_option("--write-mib", write_mib, "MiB written in all by each way of writing");
    app.add_option("--write-files", write_files, "files (and threads) of the parallel write");
    app.add_option("--creates", creates, "durable creates on one thread (all of --files-from when given)");
    app.add_option("--files-from", files_from, "create copies of the files below this folder");
    app.add_option("--replaces", replaces, "durable replaces of changed files, keeping the old copy");
    app.add_option("--threads", thread_counts, "thread counts for the parallel durable creates");
    app.add_option("--thread-files", thread_files, "files created in all by the threads of one count");
    CLI11_PARSE(app, argc, argv);
    const auto wanted = [&measure](std::string_view what) { return measure.find(what) != std::string::npos; };
    try {
        std::vector<std::string> out;
        if (wanted("sha")) out.push_back(fmt::format(R"("sha256_mib_s": {:.1f})", sha256_mib_s(512)));
        if (wanted("write")) {
            const double one = write_fsync_mib_s(dir, 1, write_mib, false);
            const double parallel = write_fsync_mib_s(dir, write_files, write_mib, true);
            // The machine's limit is the better of the two ways to write.
            out.push_back(fmt::format(R"("write_one_mib_s": {:.1f}, "write_parallel_mib_s": {:.1f}, )"
                                      R"("write_fsync_mib_s": {:.1f})",
                                      one, parallel, std::max(one, parallel)));
        }
        std::vector<Item> items;
        if (wanted("creates") || wanted("threads") || wanted("replaces")) items = items_to_create(files_from, creates);
        if (wanted("creates")) {
            const Creates r = durable_creates(dir, items, items.size(), 1, false);
            out.push_back(fmt::format(R"("durable_creates_s": {:.1f}, "durable_create_cpu_us": {:.1f})", r.per_s,
                                      r.cpu_us_each));
        }
        if (wanted("replaces")) {
            // The slowest of the disk's moods is not the machine's limit:
            // the better of two tries.
            const auto n = static_cast<std::size_t>(replaces);
            const double r = std::max(durable_replaces(dir, items, n).per_s, durable_replaces(dir, items, n).per_s);
            out.push_back(fmt::format(R"("durable_replaces_s": {:.1f})", r));
        }
        if (wanted("lstat")) out.push_back(fmt::format(R"("lstat_s": {:.0f})", lstat_per_s(dir, 10000)));
        if (wanted("threads")) {
            for (const int n : thread_counts) {
                // Up to 8 threads share folders like one phone's connections;
                // more stand for phones, a folder each.
                const Creates r = durable_creates(dir, items, static_cast<std::size_t>(thread_files), n, n > 8);
                out.push_back(fmt::format(R"("durable_creates_{}t_s": {:.1f}, "durable_creates_{}t_cpu_us": {:.1f})", n,
                                          r.per_s, n, r.cpu_us_each));
            }
        }
        fmt::print("{{{}}}\n", fmt::join(out, ", "));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drisk-bench-limits: %s\n", e.what());
        return 1;
    }
}
