// Full and nearly full file systems, on a small tmpfs mounted by the test.
#include "service/byte_text.h"
#include "client/phone_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using client::PutStatus;

constexpr std::int64_t MiB = 1048576;

class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (::mount("tmpfs", mount_.path().c_str(), "tmpfs", 0, "size=80m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        mounted_ = true;
        port_ = test::free_port();
        server_ = BackupServer::create(mount_.path().string(), port_, "CODE", "box", log_.sink());
        server_->start();
        phone_ = std::make_unique<client::PhoneClient>("127.0.0.1", port_, "CODE", "Phone1");
    }
    void TearDown() override {
        phone_.reset();
        if (server_) server_->stop();
        test::wait_for_connections_to_end();
        if (mounted_) {
            // Connection threads may hold the folder a moment longer.
            for (int i = 0; i < 50 && ::umount(mount_.path().c_str()) != 0; ++i) ::usleep(100000);
        }
    }

    std::int64_t free_bytes() const {
        struct statvfs v {};
        ::statvfs(mount_.path().c_str(), &v);
        return static_cast<std::int64_t>(v.f_bavail * v.f_frsize);
    }

    bool no_temp_files() const {
        for (const auto& e : fs::recursive_directory_iterator(mount_.path())) {
            if (e.path().filename().string().ends_with(".part")) return false;
        }
        return true;
    }

    test::TempDir mount_;
    bool mounted_ = false;
    int port_ = 0;
    test::LogRecorder log_;
    std::shared_ptr<BackupServer> server_;
    std::unique_ptr<client::PhoneClient> phone_;
};

TEST_F(SmallDisk, FreeSpaceCheckBoundary) {
    fs::create_directories(mount_.path() / "Phone1" / "Photos");  // so the check below changes nothing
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
    EXPECT_FALSE(fs::exists(mount_.path() / "Phone1" / "Videos" / "huge.bin"));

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

}  // namespace
}  // namespace drisk
