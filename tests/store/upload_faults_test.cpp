// Full and nearly full file systems: a disk of 80 MiB, as the server sees it
// through its Env, holding the backup folder and nothing else.
#include "service/byte_text.h"
#include "client/phone_client.h"
#include "test_env.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using client::PutStatus;

constexpr std::int64_t MiB = 1048576;

// The files below the folder take its space, and so does the unnamed file
// a call is made on; a write past the capacity fails as a full disk's does.
class SmallDiskEnv : public EnvWrapper {
public:
    explicit SmallDiskEnv(std::int64_t capacity) : EnvWrapper(Env::system()), capacity_(capacity) {}

    void set_folder(fs::path folder) {
        std::lock_guard lk(mu_);
        folder_ = std::move(folder);
    }
    std::int64_t free_bytes(int fd = -1) const {
        std::int64_t used = 0;
        std::error_code ec;
        fs::path folder;
        {
            std::lock_guard lk(mu_);
            folder = folder_;
        }
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) used += blocks(st.st_size);
        }
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) used += blocks(st.st_size);
        return std::max<std::int64_t>(0, capacity_ - used);
    }
    int fstatvfs(int fd, struct statvfs* out) override {
        if (EnvWrapper::fstatvfs(fd, out) != 0) return -1;
        out->f_frsize = out->f_bsize = 4096;
        out->f_blocks = static_cast<fsblkcnt_t>(capacity_ / 4096);
        out->f_bavail = out->f_bfree = static_cast<fsblkcnt_t>(free_bytes(fd) / 4096);
        return 0;
    }
    ssize_t write(int fd, const void* data, std::size_t n) override {
        if (filled_by_another || static_cast<std::int64_t>(n) > free_bytes(fd)) {
            errno = ENOSPC;
            return -1;
        }
        return EnvWrapper::write(fd, data, n);
    }
    // Another program took the rest of the disk: every write fails.
    std::atomic<bool> filled_by_another{false};

private:
    static std::int64_t blocks(std::int64_t size) { return (size + 4095) / 4096 * 4096; }
    mutable std::mutex mu_;
    fs::path folder_;
    const std::int64_t capacity_;
};

class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        env_.filled_by_another = false;
        env_.set_folder(dir_.path());
        port_ = test::free_port();
        server_ = BackupServer::create(dir_.path().string(), port_, "CODE", "box", log_.sink(), env_);
        server_->start();
        phone_ = std::make_unique<client::PhoneClient>("127.0.0.1", port_, "CODE", "Phone1");
    }
    void TearDown() override {
        phone_.reset();
        if (server_) server_->stop();
        // The store and its connections use the Env until they end.
        test::wait_for_connections_to_end();
        server_.reset();
    }

    std::int64_t free_bytes() const { return env_.free_bytes(); }

    bool no_temp_files() const {
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
            if (e.path().filename().string().ends_with(".part")) return false;
        }
        return true;
    }

    test::TempDir dir_;
    // One for the process: the folder's backup tracker may still be ending
    // its timer through it after a test.
    static inline SmallDiskEnv env_{80 * MiB};
    int port_ = 0;
    test::LogRecorder log_;
    std::shared_ptr<BackupServer> server_;
    std::unique_ptr<client::PhoneClient> phone_;
};

TEST_F(SmallDisk, FreeSpaceCheckBoundary) {
    fs::create_directories(dir_.path() / "Phone1" / "Photos");  // so the check below changes nothing
    const std::int64_t free = free_bytes();
    const std::int64_t fits = free - 64 * MiB;
    auto refused = phone_->announce("Photos/big.bin", fits + 1, 1);
    ASSERT_TRUE(refused.has_value());
    const std::string reason = "not enough disk space (" + byte_count_text(free) + " free)";
    EXPECT_EQ(refused->reason, reason);
    EXPECT_EQ(log_.count("Phone1: cannot store Photos/big.bin: " + reason), 1u);
    // Exactly the size plus the reserve passes; send nothing and abort.
    ASSERT_FALSE(phone_->announce("Photos/big.bin", fits, 1).has_value());
    phone_->send_chunk_length(-1);
    EXPECT_EQ(phone_->read_put_result().reason, "The phone could not read this file.");
}

TEST_F(SmallDisk, AnnouncedSizeTooSmallStopsAtTheReserveAfterTheWholeStream) {
    // Size 0 skips the check before the transfer; the free space is looked
    // at again while the content arrives, so the disk never fills up.
    const std::string chunk(MiB, 'z');
    ASSERT_FALSE(phone_->announce("Videos/huge.bin", 0, 1).has_value());
    for (int i = 0; i < 100; ++i) phone_->send_chunk(chunk);
    phone_->finish_content([&] {
        std::string content;
        content.reserve(100 * MiB);
        for (int i = 0; i < 100; ++i) content += chunk;
        return client::sha256_of(content);
    }());
    auto r = phone_->read_put_result();
    EXPECT_EQ(r.status, PutStatus::error);
    EXPECT_TRUE(r.reason.starts_with("not enough disk space (")) << r.reason;
    EXPECT_EQ(log_.count("Phone1: could not save Videos/huge.bin: not enough disk space ("), 1u);
    // Stopped within one look of the reserve (every 4 MiB), not at a full disk.
    EXPECT_GT(free_bytes(), 50 * MiB);
    EXPECT_TRUE(no_temp_files());
    EXPECT_FALSE(fs::exists(dir_.path() / "Phone1" / "Videos" / "huge.bin"));

    // A write error followed by an abort is answered as the abort, unlogged.
    ASSERT_FALSE(phone_->announce("Videos/huge2.bin", -1, 1).has_value());
    for (int i = 0; i < 90; ++i) phone_->send_chunk(chunk);
    phone_->send_chunk_length(-1);
    EXPECT_EQ(phone_->read_put_result().reason, "The phone could not read this file.");
    EXPECT_EQ(log_.count("huge2.bin"), 0u);
    EXPECT_TRUE(no_temp_files());

    // The space came back: the connection goes on and stores the next file.
    EXPECT_EQ(phone_->put_bytes("Videos/small.bin", "ok", 1).status, PutStatus::stored_new);
}

// The disk fills up under an upload (another program's doing): the phone is
// told, the log says why, nothing is named and nothing is left behind, and
// the connection stores the next file once there is room again.
TEST_F(SmallDisk, AWriteOnAFullDiskFailsTheUploadAndTheConnectionGoesOn) {
    ASSERT_FALSE(phone_->announce("Photos/a.jpg", 5, 1).has_value());
    env_.filled_by_another = true;
    phone_->send_chunk("hello");
    phone_->finish_content(client::sha256_of("hello"));
    const auto r = phone_->read_put_result();
    EXPECT_EQ(r.status, PutStatus::error);
    EXPECT_EQ(r.reason, "No space left on device");
    EXPECT_EQ(log_.count("Phone1: could not save Photos/a.jpg: No space left on device"), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "Phone1" / "Photos" / "a.jpg"));
    EXPECT_TRUE(no_temp_files());

    env_.filled_by_another = false;
    EXPECT_EQ(phone_->put_bytes("Photos/a.jpg", "hello", 1).status, PutStatus::stored_new);
    EXPECT_EQ(test::read_file(dir_ / "Phone1" / "Photos" / "a.jpg"), "hello");
}

}  // namespace
}  // namespace drisk
