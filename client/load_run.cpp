/*
 * Drives many simulated phones against a server and turns their answers into timings and failures.
 * A LoadPlan comes first: it derives sizes and bytes from the seed, writes them into one memory
 * file, hashes them and prepares the check batches. run_load then gives each phone a thread that
 * uploads from that file's descriptor, and merges the results after the joins. The threads share
 * the settings, the plan and the descriptor without changing them, and each writes a PhoneOutcome
 * of its own. The plan must outlive both the run and verify_stored, because the content views
 * point into its mapping.
 */
#include "client/load_run.h"

#include "service/sized_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <system_error>
#include <thread>

namespace drisk::client {
namespace {

using Clock = std::chrono::steady_clock;

// A phone's thread holds a PhoneClient, a check batch being built and the
// OpenSSL handshake: a few KiB of stack. The address is already numeric, so
// no name-service module runs on it. 128 KiB leaves a wide margin; only the
// pages touched become memory.
constexpr std::size_t PHONE_STACK = 128 * 1024;

// The first phone's time: files of different phones never share a time.
constexpr std::int64_t FIRST_MTIME_MS = 1700000000000;

// Steps the caller's state by a constant and returns a mix of the new value. The arithmetic wraps
// modulo 2^64, so equal states give equal sequences.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Content that no compression can shortcut, the same for the same state.
void fill(char* out, std::size_t size, std::uint64_t state) {
    // The state came by value, so the caller's generator does not move. A size of 20 takes two
    // whole words here and the first 4 bytes of a third below.
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = splitmix(state);
        std::memcpy(out + i, &v, 8);
    }
    // The tail is 0 to 7 bytes long; for a size divisible by 8 the copy has length zero.
    const std::uint64_t v = splitmix(state);
    std::memcpy(out + i, &v, size - i);
}

std::string source_for(const LoadSettings& s, int phone) {
    if (!s.own_sources || s.host.rfind("127.", 0) != 0) return {};
    // 127.0.0.1 is left to everything else on the machine.
    return fmt::format("127.0.{}.{}", phone / 250, phone % 250 + 2);
}

// Counts user and system time of the whole process, threads included, since it began; only the
// difference of two calls says something about a run.
double cpu_now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string status_text(const PutResult& r) {
    switch (r.status) {
        case PutStatus::stored_new:
            return "new";
        case PutStatus::changed:
            return "changed";
        case PutStatus::same:
            return "identical";
        case PutStatus::error:
            return "refused (" + r.reason + ")";
    }
    // The status is cast from a byte off the connection, so it can hold a value that no enumerator
    // has.
    return fmt::format("an unknown status {}", static_cast<int>(r.status));
}

std::string need_text(Need n) {
    switch (n) {
        case Need::no:
            return "already there";
        case Need::yes:
            return "send it";
        case Need::invalid:
            return "invalid";
    }
    return fmt::format("an unknown answer {}", static_cast<int>(n));
}

// Written by one phone's thread and read by run_load after the join, which is why it needs no
// lock.
struct PhoneOutcome {
    Clock::time_point end;
    std::vector<double> latencies;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<LoadFailure> failures;
    int retries = 0;
};

// A server that is busy with many handshakes at once closes further
// connections before its hello; a phone tries again a moment later.
constexpr int CONNECT_TRIES = 5;
// Multiplied by the attempt number: 100, 200, 300 and 400 ms, one second in all before the fifth
// and last try.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);

PhoneClient connect_phone(const LoadSettings& s, const LoadPhone& p, int& retries) {
    for (int attempt = 1;; ++attempt) {
        try {
            return PhoneClient(s.host, s.port, s.code, p.device, s.timeout, p.source);
        } catch (const HandshakeRefused&) {
            // A refusal is a result of the handshake, not a sign of a busy server, so it leaves at
            // once and is not counted as a retry.
            throw;
        } catch (const ClientError&) {
            if (attempt == CONNECT_TRIES) throw;
        }
        // Reached only when another attempt follows, so a phone adds at most CONNECT_TRIES - 1.
        ++retries;
        std::this_thread::sleep_for(RETRY_PAUSE * attempt);
    }
}

// One phone from its connection to its end command, exactly as a phone:
// check everything, then send what was asked for, one file at a time.
void run_phone(const LoadSettings& s, const LoadPhone& p, int content_fd, PhoneOutcome& out) {
    out.latencies.reserve(p.files.size());
    try {
        PhoneClient phone = connect_phone(s, p, out.retries);
        std::vector<Need> need;
        need.reserve(p.files.size());
        for (const auto& batch : p.checks) {
            const auto answers = phone.check(batch);
            // Answers are appended in batch order, and the plan fills batches in file order, so
            // need[i] belongs to files[i].
            need.insert(need.end(), answers.begin(), answers.end());
        }
        // Guards the indexing below: a shorter answer list would be read past its end.
        if (need.size() != p.files.size()) throw ClientError("the checks answered fewer files than were asked");
        for (std::size_t i = 0; i < p.files.size(); ++i) {
            const LoadFile& f = p.files[i];
            if (need[i] != Need::yes) {
                out.failures.push_back({p.device, f.path, "the check answered " + need_text(need[i]) + ", expected send it"});
                continue;
            }
            // After a refusal no content may follow. Its text has already been read, so the
            // connection is ready for the next file.
            if (auto refused = phone.announce(f.path, static_cast<std::int64_t>(f.content.size()), f.mtime_ms)) {
                out.failures.push_back({p.device, f.path, "refused before the content: " + refused->reason});
                continue;
            }
            phone.send_content_from(content_fd, f.offset, static_cast<std::int64_t>(f.content.size()), f.digest);
            // Taken once the kernel has accepted the last byte, so the latency covers the server's
            // remaining work and whatever still waits in socket buffers, not the whole transfer.
            const auto sent = Clock::now();
            const PutResult r = phone.read_put_result();
            out.latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
            if (r.status != PutStatus::stored_new) {
                out.failures.push_back({p.device, f.path, "answered " + status_text(r) + ", expected new"});
                continue;
            }
            ++out.files;
            out.bytes += static_cast<std::int64_t>(f.content.size());
        }
        phone.end();
    } catch (const ClientError& e) {
        // Ends this phone only. Files counted so far stay counted, and those not yet sent get no
        // entries of their own.
        out.failures.push_back({p.device, {}, e.what()});
    }
    // Set after a failure too, because run_load computes a duration from every outcome.
    out.end = Clock::now();
}

}  // namespace

LoadPlan::LoadPlan(const LoadSettings& s) : phones_(static_cast<std::size_t>(std::max(0, s.phones))) {
    // The number of possible sizes: 4096 to 65536 gives 61441, hence remainders 0 to 61440. A
    // maximum below the minimum gives 1, so the modulo never divides by zero and every size is
    // min_size.
    const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.max_size - s.min_size)) + 1;
    // Sizes first, for the size of the memory file.
    std::vector<std::vector<std::int64_t>> sizes(phones_.size());
    // Keeps each generator where the sizes left it, so that the content pass continues the same
    // sequence.
    std::vector<std::uint64_t> states(phones_.size());
    for (std::size_t n = 0; n < phones_.size(); ++n) {
        // The phone number goes into the upper half, so phones with the same seed start from
        // different states.
        std::uint64_t state = s.seed ^ (static_cast<std::uint64_t>(n) << 32);
        for (int i = 0; i < s.files; ++i) {
            sizes[n].push_back(s.min_size + static_cast<std::int64_t>(splitmix(state) % span));
            size_ += static_cast<std::size_t>(sizes[n].back());
        }
        states[n] = state;
    }
    fd_ = ::memfd_create("drisk-load", MFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        // Saved first, as close() may change errno. The destructor does not run when a constructor
        // throws, so the descriptor is closed by hand.
        const int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "ftruncate of the memory file");
    }
    // mmap refuses a length of zero; a plan without bytes keeps map_ null, which the destructor
    // tests for.
    if (size_ > 0) {
        // Shared, so that what is written through the mapping is what readers of the descriptor
        // get. A private mapping would leave the file all zeros and the digests wrong.
        map_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (map_ == MAP_FAILED) {
            const int err = errno;
            ::close(fd_);
            throw std::system_error(err, std::generic_category(), "mmap of the memory file");
        }
    }
    auto* base = static_cast<char*>(map_);
    std::int64_t offset = 0;
    for (std::size_t n = 0; n < phones_.size(); ++n) {
        LoadPhone& p = phones_[n];
        p.device = fmt::format("{}{:03}", s.name_prefix, n);
        p.source = source_for(s, static_cast<int>(n));
        for (int i = 0; i < s.files; ++i) {
            LoadFile f;
            f.path = fmt::format("DCIM/Camera/f{:05}.bin", i);
            f.offset = offset;
            const auto size = static_cast<std::size_t>(sizes[n][static_cast<std::size_t>(i)]);
            f.content = std::string_view(base + offset, size);
            fill(base + offset, size, splitmix(states[n]));
            offset += static_cast<std::int64_t>(size);
            f.digest = sha256_of(f.content);
            // File 2 of phone 5 gets the first time plus 2005 ms: whole seconds tell files apart,
            // milliseconds tell phones apart for numbers below 1000.
            f.mtime_ms = FIRST_MTIME_MS + static_cast<std::int64_t>(i) * 1000 + static_cast<std::int64_t>(n);
            // Opens a batch for the first file and whenever the last one is full; a phone without
            // files has no batch and sends no check.
            if (p.checks.empty() || p.checks.back().size() == CHECK_BATCH_MAX) p.checks.emplace_back();
            p.checks.back().push_back({f.path, static_cast<std::int64_t>(size), f.mtime_ms});
            p.files.push_back(std::move(f));
        }
    }
}

LoadPlan::~LoadPlan() {
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
}

LoadReport run_load(const LoadSettings& settings, const LoadPlan& plan) {
    const auto& phones = plan.phones();
    const int content_fd = plan.content_fd();
    // Full size from the start: the threads hold references to elements, which a growing vector
    // would move.
    std::vector<PhoneOutcome> outcomes(phones.size());
    std::latch go(1);
    Clock::time_point start;
    LoadReport report;
    {
        std::vector<SizedThread> threads;
        threads.reserve(phones.size());
        for (std::size_t i = 0; i < phones.size(); ++i) {
            // The index is captured by value because the loop changes it. The references stay
            // valid because the joins below come before the end of their scope.
            threads.emplace_back(PHONE_STACK, [&settings, &phones, &outcomes, &go, content_fd, i] {
                go.wait();
                run_phone(settings, phones[i], content_fd, outcomes[i]);
            });
        }
        // Stored negative and completed after the joins: 2.0 s now and 5.5 s then leave 3.5.
        report.cpu_seconds = -cpu_now();
        start = Clock::now();
        go.count_down();
        for (auto& t : threads) t.join();
    }
    report.cpu_seconds += cpu_now();
    // Starting from the start time makes a run without phones last 0 seconds.
    Clock::time_point last = start;
    for (auto& o : outcomes) {
        last = std::max(last, o.end);
        report.phone_seconds.push_back(std::chrono::duration<double>(o.end - start).count());
        report.files += o.files;
        report.connect_retries += o.retries;
        report.bytes += o.bytes;
        report.latencies.insert(report.latencies.end(), o.latencies.begin(), o.latencies.end());
        for (auto& f : o.failures) report.failures.push_back(std::move(f));
    }
    report.seconds = std::chrono::duration<double>(last - start).count();
    // quantile picks by position and depends on this order.
    std::sort(report.latencies.begin(), report.latencies.end());
    return report;
}

std::vector<LoadFailure> verify_stored(const std::filesystem::path& backup_dir, const std::vector<LoadPhone>& phones) {
    std::vector<LoadFailure> failures;
    std::string stored;
    for (const auto& p : phones) {
        for (const auto& f : p.files) {
            const auto path = backup_dir / p.device / f.path;
            // O_NOFOLLOW makes a symbolic link in the file's place count as not stored.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                failures.push_back({p.device, f.path, "not stored: " + std::string(std::strerror(errno))});
                if (fd >= 0) ::close(fd);
                continue;
            }
            stored.resize(static_cast<std::size_t>(st.st_size));
            std::size_t got = 0;
            while (got < stored.size()) {
                const ssize_t n = ::read(fd, stored.data() + got, stored.size() - got);
                // An error or an early end leaves `got` short, which the comparison below reports
                // as differing content.
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            // Cut to whole milliseconds, the unit of the plan: 1700000002 s and 5000000 ns give
            // 1700000002005.
            const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            if (got != stored.size() || stored != f.content) {
                failures.push_back({p.device, f.path, "the stored content differs from what was sent"});
            } else if (mtime != f.mtime_ms) {
                failures.push_back({p.device, f.path, fmt::format("stored with the time {} ms, sent {} ms", mtime,
                                                                  f.mtime_ms)});
            }
        }
    }
    return failures;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // Nearest rank, counted from 1: q = 0.95 of 10 values gives 9.5, rounded up to the tenth. The
    // clamp below turns rank 0, from q = 0, into the first value.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace drisk::client
