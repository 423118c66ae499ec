// drisk-bench-limits: what this machine can do at best, for the campaign to
// hold the server's figures against: SHA-256 on one core, a sequential write
// ended by one fsync, durable small-file creates (write, fsync, rename, fsync
// of the folder: what the server does per stored file), and lstat calls on
// paths like the server's. Prints one line of JSON.
#include "bench_support.h"
#include "crypto.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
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

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + dir.string());
    ::close(fd);
}

double sha256_mib_s(std::size_t mib) {
    std::vector<char> block(MIB);
    fill_random(block.data(), block.size(), 5);
    Sha256 h;
    const double t = now();
    for (std::size_t i = 0; i < mib; ++i) h.update(block.data(), block.size());
    h.finish();
    return static_cast<double>(mib) / (now() - t);
}

double sequential_write_mib_s(const fs::path& dir, std::size_t mib) {
    std::vector<char> block(MIB);
    fill_random(block.data(), block.size(), 6);
    const fs::path file = dir / "sequential.bin";
    const double t = now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    for (std::size_t i = 0; i < mib; ++i) write_all(fd, block.data(), block.size());
    if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
    ::close(fd);
    const double rate = static_cast<double>(mib) / (now() - t);
    fs::remove(file);
    return rate;
}

double durable_creates_per_s(const fs::path& dir, int count, std::size_t size) {
    const fs::path folder = dir / "creates";
    fs::create_directories(folder);
    std::vector<char> content(size);
    fill_random(content.data(), content.size(), 7);
    const double t = now();
    for (int i = 0; i < count; ++i) {
        const fs::path tmp = folder / fmt::format(".tmp-{}", i);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + tmp.string());
        write_all(fd, content.data(), content.size());
        if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
        ::close(fd);
        if (::rename(tmp.c_str(), (folder / fmt::format("f{}", i)).c_str()) != 0) throw std::runtime_error("rename");
        sync_dir(folder);
    }
    const double rate = count / (now() - t);
    fs::remove_all(folder);
    return rate;
}

// The same work spread over `threads` threads, each in a folder of its own
// (as phones each write into their own device folder), started together.
double durable_creates_threads_per_s(const fs::path& dir, int threads, int per_thread, std::size_t size) {
    std::vector<char> content(size);
    fill_random(content.data(), content.size(), 11);
    std::vector<fs::path> folders;
    for (int t = 0; t < threads; ++t) {
        folders.push_back(dir / fmt::format("creates-{}", t));
        fs::create_directories(folders.back());
    }
    std::atomic<bool> failed{false};
    const double t0 = now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, folder = folders[static_cast<std::size_t>(t)]] {
            for (int i = 0; i < per_thread && !failed; ++i) {
                const fs::path tmp = folder / fmt::format(".tmp-{}", i);
                const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) {
                    failed = true;
                    return;
                }
                write_all(fd, content.data(), content.size());
                const bool ok = ::fsync(fd) == 0;
                ::close(fd);
                if (!ok || ::rename(tmp.c_str(), (folder / fmt::format("f{}", i)).c_str()) != 0) {
                    failed = true;
                    return;
                }
                sync_dir(folder);
            }
        });
    }
    for (auto& w : workers) w.join();
    const double rate = static_cast<double>(threads) * per_thread / (now() - t0);
    for (const auto& f : folders) fs::remove_all(f);
    if (failed) throw std::runtime_error("durable creates by threads failed");
    return rate;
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
    namespace fs = std::filesystem;
    std::string dir;
    std::size_t write_mib = 1024;
    int creates = 1000;
    CLI::App app{"Measures this machine's limits for the benchmark campaign", "drisk-bench-limits"};
    app.add_option("--dir", dir, "scratch folder on the file system under test")->required();
    app.add_option("--write-mib", write_mib, "size of the sequential write in MiB");
    app.add_option("--creates", creates, "number of durable small-file creates");
    std::vector<int> thread_counts = {8, 50};
    int thread_files = 10000;
    app.add_option("--threads", thread_counts, "thread counts for the parallel durable creates");
    app.add_option("--thread-files", thread_files, "files created in all by the threads of one count");
    CLI11_PARSE(app, argc, argv);
    try {
        using namespace drisk::bench;
        const double sha = sha256_mib_s(512);
        const double write = sequential_write_mib_s(dir, write_mib);
        // 32 KiB: close to the mean size of the small-file workload.
        const double durable = durable_creates_per_s(dir, creates, 32768);
        const double lstat = lstat_per_s(dir, 10000);
        std::string threaded;
        for (const int n : thread_counts) {
            const double r = durable_creates_threads_per_s(dir, n, std::max(1, thread_files / n), 32768);
            threaded += fmt::format(R"(, "durable_creates_{}t_s": {:.1f})", n, r);
        }
        fmt::print(R"({{"sha256_mib_s": {:.1f}, "write_fsync_mib_s": {:.1f}, "durable_creates_s": {:.1f}, )"
                   R"("lstat_s": {:.0f}{}}})"
                   "\n",
                   sha, write, durable, lstat, threaded);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drisk-bench-limits: %s\n", e.what());
        return 1;
    }
}
