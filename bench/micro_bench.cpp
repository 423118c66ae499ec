// Micro-benchmarks of the two hot paths of the service: a full check batch
// answered by a real server over loopback, and the receive path of an upload
// (hash and write each 1 MiB chunk; with and without the socket in front);
// and the two walks over a whole backup tree of 100,000 stored files: the
// start-up sweep of leftover temporary files and --status.
#include "service/backup_server.h"
#include "core/status/backup_status.h"
#include "bench_support.h"
#include "service/crypto.h"
#include "client/phone_client.h"
#include "service/store/digest_index.h"
#include "service/store/fd.h"
#include "service/wire.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace drisk::bench {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 1048576;
constexpr int CHECK_FILES = 5000;

// A real server in this process with 5000 stored files, and one phone
// connection to it.
struct CheckSetup {
    TempDir dir;
    std::shared_ptr<BackupServer> server;
    std::unique_ptr<client::PhoneClient> phone;
    std::vector<client::CheckEntry> entries;

    CheckSetup() {
        const fs::path device = dir / "backup" / "Bench";
        const std::string content(1024, 'x');
        for (int i = 0; i < CHECK_FILES; ++i) {
            const std::string rel = "Data/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
            fs::create_directories((device / rel).parent_path());
            std::ofstream(device / rel, std::ios::binary) << content;
            struct stat st {};
            ::stat((device / rel).c_str(), &st);
            entries.push_back({rel, st.st_size, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000});
        }
        for (int attempt = 0; !server; ++attempt) {
            auto s = BackupServer::create((dir / "backup").string(), free_port(), BENCH_CODE, "bench",
                                          [](const std::string&, const std::string&) {});
            try {
                s->start();
                server = s;
            } catch (const std::exception&) {
                if (attempt >= 5) throw;
            }
        }
        phone = std::make_unique<client::PhoneClient>("127.0.0.1", static_cast<int>(server->port()), BENCH_CODE,
                                                      "Bench");
    }
    ~CheckSetup() {
        phone.reset();
        server->stop();
    }
};

void BM_CheckBatch5000(benchmark::State& state) {
    static CheckSetup setup;
    for (auto _ : state) {
        const auto answers = setup.phone->check(setup.entries);
        if (answers.size() != setup.entries.size() || answers.front() != client::Need::no ||
            answers.back() != client::Need::no) {
            state.SkipWithError("the server did not answer NEED_NO for stored files");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * CHECK_FILES);
}
BENCHMARK(BM_CheckBatch5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file that the write benchmarks fill and empty again, so that a long run
// never fills the disk. Emptying costs one truncate per GiB.
struct Sink {
    TempDir dir;
    int fd;
    std::size_t written = 0;
    Sink() : fd(::open((dir / "sink.part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if (fd < 0) throw std::runtime_error("cannot create the sink file");
    }
    ~Sink() { ::close(fd); }
    void write(const char* data, std::size_t n) {
        if (written >= (std::size_t{1} << 30)) {
            if (::ftruncate(fd, 0) != 0) throw std::runtime_error("cannot truncate the sink file");
            ::lseek(fd, 0, SEEK_SET);
            written = 0;
        }
        while (n > 0) {
            const ssize_t done = ::write(fd, data, n);
            if (done <= 0) throw std::runtime_error("write failed");
            data += done;
            n -= static_cast<std::size_t>(done);
            written += static_cast<std::size_t>(done);
        }
    }
};

std::vector<char> random_chunk() {
    std::vector<char> chunk(CHUNK);
    fill_random(chunk.data(), chunk.size(), 42);
    return chunk;
}

void BM_Sha256Chunk(benchmark::State& state) {
    const auto chunk = random_chunk();
    Sha256 hash;
    for (auto _ : state) hash.update(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(hash.finish());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK));
}
BENCHMARK(BM_Sha256Chunk)->UseRealTime();

void BM_WriteChunk(benchmark::State& state) {
    const auto chunk = random_chunk();
    Sink sink;
    for (auto _ : state) sink.write(chunk.data(), chunk.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK));
}
BENCHMARK(BM_WriteChunk)->UseRealTime();

// What the server does per chunk once the bytes are in its buffer.
void BM_HashAndWriteChunk(benchmark::State& state) {
    const auto chunk = random_chunk();
    Sink sink;
    Sha256 hash;
    for (auto _ : state) {
        hash.update(chunk.data(), chunk.size());
        sink.write(chunk.data(), chunk.size());
    }
    benchmark::DoNotOptimize(hash.finish());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK));
}
BENCHMARK(BM_HashAndWriteChunk)->UseRealTime();

// The same with the socket in front: a sender thread streams framed 1 MiB
// chunks over loopback TCP, and the benchmark receives each one through the
// server's Wire into one reused buffer, hashes it and writes it.
void BM_ReceiveHashWriteChunk(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 1);
    std::thread sender([addr] {
        // One prebuilt frame: the big-endian length 1048576, then the content.
        std::vector<char> frame(4 + CHUNK);
        const std::uint32_t be = htonl(static_cast<std::uint32_t>(CHUNK));
        std::memcpy(frame.data(), &be, 4);
        fill_random(frame.data() + 4, CHUNK, 42);
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ssize_t n = 0;
        if (::connect(out, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // Runs until the receiver closes its end.
            for (std::size_t off = 0;; off = (off + static_cast<std::size_t>(n)) % frame.size()) {
                n = ::send(out, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
            }
        }
        ::close(out);
    });
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    {
        Wire w(fd);
        std::vector<char> buf(CHUNK);
        Sink sink;
        Sha256 hash;
        for (auto _ : state) {
            const auto n = static_cast<std::size_t>(w.i32());
            w.exact_into(buf.data(), n);
            hash.update(buf.data(), n);
            sink.write(buf.data(), n);
        }
        benchmark::DoNotOptimize(hash.finish());
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    sender.join();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CHUNK));
}
BENCHMARK(BM_ReceiveHashWriteChunk)->UseRealTime();

// 100,000 stored files of 1 byte in 1,000 folders of one phone, made once.
struct BigTree {
    static constexpr int FILES = 100000;
    TempDir dir;
    BigTree() {
        for (int d = 0; d < FILES / 100; ++d) {
            const fs::path folder = dir / "backup" / "Phone" / "Camera" / ("d" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".jpg")) << 'x';
        }
    }
};

BigTree& big_tree() {
    static BigTree tree;
    return tree;
}

void BM_Status100k(benchmark::State& state) {
    const fs::path root = big_tree().dir / "backup";
    for (auto _ : state) {
        const auto status = read_status(root);
        if (status.phones.size() != 1 || status.phones[0].files != BigTree::FILES) {
            state.SkipWithError("the status did not count every file");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * BigTree::FILES);
}
BENCHMARK(BM_Status100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the digest index costs the whole process (the writer thread too) per
// stored file: W2's 10,000 placements told to a new index, committed, and
// the index closed.
constexpr int INDEX_WRITES = 10000;

// W2's entries, as a phone's upload queues them, in the phone's own order.
void put_entries(DigestIndex& index, const std::string& phone, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        IndexEntry e;
        e.path = phone + "/Small/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
        e.size = 4096 + i;
        e.mtime_ns = 1'700'000'000'000'000'000 + i;
        e.inode = static_cast<std::uint64_t>(i);
        e.digest[0] = static_cast<std::uint8_t>(i);
        e.stored_at = 1'700'000'000 + i / 100;
        e.checked_at = e.stored_at;
        index.put(std::move(e));
    }
}

void BM_IndexWrites10k(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        const Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto index = DigestIndex::open(root.get());
        state.ResumeTiming();
        put_entries(*index, "Bench", 0, INDEX_WRITES);
        index->flush();
        index.reset();  // the log copied into the index file, as at a stop
    }
    state.SetItemsProcessed(state.iterations() * INDEX_WRITES);
}
BENCHMARK(BM_IndexWrites10k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

// The same 10,000 writes into the index of a household's years of backups
// (300,000 files of six phones, several times the index's page cache), as a
// new batch of one phone; opened as at a start, closed as at a stop.
void BM_IndexWrites10kIntoLarge(benchmark::State& state) {
    constexpr int PHONES = 6;
    constexpr int PER_PHONE = 50000;
    TempDir dir;
    const Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        auto index = DigestIndex::open(root.get());
        for (int p = 0; p < PHONES; ++p) put_entries(*index, "Phone" + std::to_string(p), 0, PER_PHONE);
        index->flush();
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto index = DigestIndex::open(root.get());
        state.ResumeTiming();
        put_entries(*index, "Phone" + std::to_string(round % PHONES), PER_PHONE + round * INDEX_WRITES, INDEX_WRITES);
        index->flush();
        index.reset();
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * INDEX_WRITES);
}
BENCHMARK(BM_IndexWrites10kIntoLarge)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace drisk::bench

BENCHMARK_MAIN();
