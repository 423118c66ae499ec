#include "storage_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using client::PutStatus;
using test::StorageTest;

constexpr std::int64_t T1 = 1714571110000;  // 2024-05-01 13:45:10 UTC

class Upload : public StorageTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        StorageTest::SetUp();
    }
};

TEST_F(Upload, NewChangedSameAndTheVersionsTree) {
    // New: the device folder and the path's folders appear.
    auto r = phone().put_bytes("Photos/2024/a.jpg", "first", T1);
    EXPECT_EQ(r.status, PutStatus::stored_new);
    EXPECT_EQ(r.reason, "");
    const fs::path target = dev_dir() / "Photos" / "2024" / "a.jpg";
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(mtime_ms_of(target), T1);

    // Same content: untouched, but it takes the phone's time.
    r = phone().put_bytes("Photos/2024/a.jpg", "first", T1 + 60000);
    EXPECT_EQ(r.status, PutStatus::same);
    EXPECT_EQ(mtime_ms_of(target), T1 + 60000);

    // Changed twice with the stored copy at the same second: " 2" on the second.
    ::utimensat(AT_FDCWD, target.c_str(), std::array<timespec, 2>{{{0, UTIME_NOW}, {T1 / 1000, 0}}}.data(), 0);
    EXPECT_EQ(phone().put_bytes("Photos/2024/a.jpg", "second", T1).status, PutStatus::changed);
    EXPECT_EQ(phone().put_bytes("Photos/2024/a.jpg", "third", T1).status, PutStatus::changed);
    EXPECT_EQ(test::read_file(target), "third");
    const fs::path versions = versions_dir() / "Photos" / "2024";
    EXPECT_EQ(test::read_file(versions / "a (2024-05-01 13-45-10).jpg"), "first");
    EXPECT_EQ(test::read_file(versions / "a (2024-05-01 13-45-10) 2.jpg"), "second");

    // An empty file, and an unknown time that leaves the file's own time.
    EXPECT_EQ(phone().put_bytes("Photos/empty.txt", "", 0).status, PutStatus::stored_new);
    EXPECT_TRUE(fs::exists(dev_dir() / "Photos" / "empty.txt"));
    EXPECT_EQ(fs::file_size(dev_dir() / "Photos" / "empty.txt"), 0u);

    EXPECT_EQ(end_and_summary(), "Phone1: done. 2 new, 2 changed, 1 identical, 0 failed, 16 B received (0 files checked).");
    EXPECT_EQ(srv_.log().count("+ Phone1/Photos/2024/a.jpg"), 1u);
    EXPECT_EQ(srv_.log().count("~ Phone1/Photos/2024/a.jpg"), 2u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Upload, AnyChunkSizeStreamsToTheSameFile) {
    // Past 16 MiB the server has written back and dropped from the cache
    // the first steps of the file while the rest still arrives.
    std::string content(24 * 1048576 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Chunks smaller than, equal to and larger than the server's 64 KiB
    // piece, and the largest a phone may send.
    const struct {
        std::int32_t chunk;
        std::size_t size;
    } cases[] = {{1, 70001}, {777, 100000}, {65535, 200000}, {65536, 200000}, {65537, 200000}, {1048576, content.size()},
                 // Small files get a piece of their own size; the read buffer is one page.
                 {4095, 5000}, {4096, 5000}, {4097, 9000}, {9000, 9000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        const std::string name = "Videos/chunks-" + std::to_string(c.chunk) + ".bin";
        EXPECT_EQ(phone().put_bytes(name, content.substr(0, c.size), T1, c.chunk).status, PutStatus::stored_new);
        // Compared as booleans: a failure must not print megabytes.
        EXPECT_TRUE(test::read_file(dev_dir() / name) == content.substr(0, c.size));
        // The digest checked on arrival was the content's own: sent again, it is the same file.
        EXPECT_EQ(phone().put_bytes(name, content.substr(0, c.size), T1, 65536).status, PutStatus::same);
    }
}

TEST_F(Upload, ContentLongerThanAnnouncedArrivesWhole) {
    // The announced size picks the server's piece; a phone that announces
    // less than it sends gets smaller reads, not a cut file.
    const std::string content(200000, 'q');
    for (const std::int64_t announced : {1, 4096, 5000}) {
        SCOPED_TRACE(announced);
        const std::string name = "Docs/announced-" + std::to_string(announced) + ".bin";
        ASSERT_FALSE(phone().announce(name, announced, T1).has_value());
        phone().send_chunk(std::string_view(content).substr(0, 70000));
        phone().send_chunk(std::string_view(content).substr(70000));
        phone().finish_content(client::sha256_of(content));
        EXPECT_EQ(phone().read_put_result().status, PutStatus::stored_new);
        EXPECT_TRUE(test::read_file(dev_dir() / name) == content);
    }
}

TEST_F(Upload, RefusalsKeepTheConnectionGoing) {
    fs::create_directories(dev_dir() / "Photos" / "dir.jpg");
    test::write_file(dev_dir() / "Photos" / "a.jpg", "stored");

    struct Refusal {
        std::string path;
        std::string reason;
        bool logged;
    };
    const std::vector<Refusal> refusals = {
        {"a.jpg", "Invalid file path.", false},
        {".hidden/a.jpg", "Invalid file path.", false},
        {"Photos/dir.jpg", "a folder with that name already exists", true},
        {"Photos/a.jpg/b.jpg", "Not a directory", true},
    };
    for (const auto& c : refusals) {
        auto r = phone().announce(c.path, 5, T1);
        ASSERT_TRUE(r.has_value()) << c.path;
        EXPECT_EQ(r->status, PutStatus::error);
        EXPECT_EQ(r->reason, c.reason) << c.path;
        EXPECT_EQ(srv_.log().count("Phone1: cannot store " + c.path + ": " + c.reason), c.logged ? 1u : 0u);
    }
    // The connection still works, and every refusal counted as failed.
    EXPECT_EQ(phone().put_bytes("Photos/ok.jpg", "fine", T1).status, PutStatus::stored_new);
    EXPECT_EQ(end_and_summary(), "Phone1: done. 1 new, 0 changed, 0 identical, 4 failed, 4 B received (0 files checked).");
    EXPECT_EQ(test::read_file(dev_dir() / "Photos" / "a.jpg"), "stored");
}

TEST_F(Upload, DamagedAndAbortedUploadsLeaveNothingBehind) {
    test::write_file(dev_dir() / "Photos" / "a.jpg", "stored");

    // Wrong digest.
    ASSERT_FALSE(phone().announce("Photos/a.jpg", 3, T1).has_value());
    phone().send_chunk("new");
    phone().finish_content(client::sha256_of("other"));
    auto r = phone().read_put_result();
    EXPECT_EQ(r.status, PutStatus::error);
    EXPECT_EQ(r.reason, "Checksum mismatch.");
    EXPECT_EQ(srv_.log().count("Phone1: Photos/a.jpg arrived damaged; it will be sent again next time."), 1u);
    EXPECT_EQ(test::read_file(dev_dir() / "Photos" / "a.jpg"), "stored");

    // Abort as the first chunk: answered at once, no digest read.
    ASSERT_FALSE(phone().announce("Photos/b.jpg", 3, T1).has_value());
    phone().send_chunk_length(-1);
    r = phone().read_put_result();
    EXPECT_EQ(r.reason, "The phone could not read this file.");

    // Abort after some data.
    ASSERT_FALSE(phone().announce("Photos/c.jpg", 3, T1).has_value());
    phone().send_chunk("abc");
    phone().send_chunk_length(-7);
    EXPECT_EQ(phone().read_put_result().reason, "The phone could not read this file.");

    EXPECT_FALSE(fs::exists(dev_dir() / "Photos" / "b.jpg"));
    EXPECT_FALSE(fs::exists(dev_dir() / "Photos" / "c.jpg"));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(end_and_summary(), "Phone1: done. 0 new, 0 changed, 0 identical, 3 failed, 0 B received (0 files checked).");
}

TEST_F(Upload, OversizedChunkEndsTheConnectionAndCleansUp) {
    ASSERT_FALSE(phone().announce("Photos/a.jpg", 10, T1).has_value());
    phone().send_chunk("part");
    phone().send_chunk_length(1048577);
    ASSERT_TRUE(srv_.log().wait_for("127.0.0.1: chunk too large"));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(fs::exists(dev_dir() / "Photos" / "a.jpg"));
}

TEST_F(Upload, PhoneVanishingMidChunk) {
    EXPECT_EQ(phone().put_bytes("Photos/first.jpg", "one", T1).status, PutStatus::stored_new);
    ASSERT_FALSE(phone().announce("Photos/a.jpg", 100, T1).has_value());
    phone().send_chunk_length(100);
    phone().send_raw(std::string(40, 'x'));
    phone_.reset();
    ASSERT_TRUE(srv_.log().wait_for("connection ended early"));
    EXPECT_EQ(srv_.log().count("Phone1: connection ended early (device disconnected). 1 file was saved; the next "
                               "backup continues from there."),
              1u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Upload, LinksThatLeadOutsideAreRefused) {
    test::TempDir outside;
    fs::create_directories(dev_dir() / "Photos");
    fs::create_directory_symlink(outside.path(), dev_dir() / "Out");
    fs::create_symlink(outside / "target.jpg", dev_dir() / "Photos" / "dangling.jpg");
    test::write_file(dev_dir() / "Photos" / "real.jpg", "real");
    fs::create_symlink("real.jpg", dev_dir() / "Photos" / "inner-link.jpg");

    for (const char* path : {"Out/a.jpg", "Out/new/deeper/a.jpg", "Photos/dangling.jpg", "Photos/inner-link.jpg"}) {
        auto r = phone().announce(path, 4, T1);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(r->reason, "path leads outside the backup folder") << path;
    }
    // Nothing was created outside, not even the folders of the path.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(test::read_file(dev_dir() / "Photos" / "real.jpg"), "real");
}

TEST_F(Upload, VersionsFolderLinkedOutsideKeepsTheStoredCopy) {
    test::TempDir outside;
    test::write_file(dev_dir() / "Photos" / "a.jpg", "old");
    fs::create_directories(srv_.backup_dir() / ".previous-versions");
    fs::create_directory_symlink(outside.path(), versions_dir());
    auto r = phone().put_bytes("Photos/a.jpg", "new", T1);
    EXPECT_EQ(r.status, PutStatus::error);
    EXPECT_EQ(r.reason, "versions path leads outside the backup folder");
    EXPECT_EQ(srv_.log().count("Phone1: could not save Photos/a.jpg: versions path leads outside the backup folder"),
              1u);
    EXPECT_EQ(test::read_file(dev_dir() / "Photos" / "a.jpg"), "old");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Upload, ALinkFromOneDeviceFolderIntoAnotherIsInside) {
    fs::create_directories(srv_.backup_dir() / "Tablet" / "Shared");
    fs::create_directories(dev_dir());
    fs::create_directory_symlink(srv_.backup_dir() / "Tablet" / "Shared", dev_dir() / "Shared");
    EXPECT_EQ(phone().put_bytes("Shared/a.txt", "x", T1).status, PutStatus::stored_new);
    EXPECT_EQ(test::read_file(srv_.backup_dir() / "Tablet" / "Shared" / "a.txt"), "x");
}

TEST_F(Upload, NamesTooLongToDisplaceStayStored) {
    const std::string name = std::string(240, 'n') + ".jpg";  // 244 bytes: +22 is over 255
    const std::string path = "Photos/" + name;
    EXPECT_EQ(phone().put_bytes(path, "v1", T1).status, PutStatus::stored_new);
    EXPECT_EQ(phone().put_bytes(path, "v1", T1).status, PutStatus::same);
    auto r = phone().put_bytes(path, "v2", T1);
    EXPECT_EQ(r.status, PutStatus::error);
    EXPECT_EQ(r.reason, "File name too long");
    EXPECT_EQ(test::read_file(dev_dir() / "Photos" / name), "v1");
    EXPECT_TRUE(temp_files().empty());
}

TEST(UploadDeviceName, SixtyFourWideCharactersMakeAnUnusableFolder) {
    test::RunningServer srv;
    std::string name;
    for (int i = 0; i < 64; ++i) name += "\xF0\x9F\x93\xB7";  // 256 bytes of camera emoji
    client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), name);
    EXPECT_EQ(phone.check({{"Photos/a.jpg", 1, 1}}), std::vector<client::Need>{client::Need::invalid});
    auto r = phone.put_bytes("Photos/a.jpg", "x", T1);
    EXPECT_EQ(r.status, PutStatus::error);
    EXPECT_EQ(r.reason, "File name too long");
}

}  // namespace
}  // namespace drisk
