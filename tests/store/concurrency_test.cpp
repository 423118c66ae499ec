// Several phones at once, two of them storing different contents at the
// same path over and over: nothing acknowledged may be lost.
#include "client/phone_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using client::PutStatus;

// Both same-path phones use the device name "Shared", so their uploads meet at one target, while
// three more phones upload to folders of their own.
TEST(Concurrency, TwoPhonesOnOnePathLoseNothing) {
    test::RunningServer srv;
    constexpr int ROUNDS = 40;
    std::mutex mu;
    // Both same-path threads append here, so each push holds mu. It is read without the lock only
    // after the joins.
    std::vector<std::string> acknowledged;  // contents answered new or changed
    std::atomic<int> failures{0};

    auto same_path_writer = [&](char who) {
        client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Shared");
        for (int i = 0; i < ROUNDS; ++i) {
            // Letter, round and length make each content unique: A in round 3 sends "A-3" and then
            // 1003 letters A. No upload can match what is already at the path, and each stored
            // file can be traced to one upload.
            const std::string content = std::string(1, who) + "-" + std::to_string(i) + std::string(1000 + i, who);
            const auto r = phone.put_bytes("Photos/same.jpg", content, 1714571110000);
            if (r.status == PutStatus::stored_new || r.status == PutStatus::changed) {
                std::lock_guard lk(mu);
                acknowledged.push_back(content);
            } else {
                ++failures;
            }
        }
        phone.end();
    };
    auto own_folder_writer = [&](int n) {
        client::PhoneClient phone("127.0.0.1", srv.port(), srv.code(), "Phone" + std::to_string(n));
        for (int i = 0; i < ROUNDS; ++i) {
            // Each path is written once, so any answer but stored_new is a failure. The number
            // differs across phones too: phone 2 stores "2007" in f7, so a mix-up between folders
            // would show below.
            if (phone.put_bytes("Files/f" + std::to_string(i), std::to_string(n * 1000 + i), 1).status !=
                PutStatus::stored_new) {
                ++failures;
            }
        }
        phone.end();
    };
    std::vector<std::thread> threads;
    threads.emplace_back(same_path_writer, 'A');
    threads.emplace_back(same_path_writer, 'B');
    for (int n = 0; n < 3; ++n) threads.emplace_back(own_folder_writer, n);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(acknowledged.size(), 2u * ROUNDS);
    // Counts the copies of each content: 80 acknowledged uploads should leave one file at the
    // target and 79 among the previous versions.
    std::map<std::string, int> found;
    found[test::read_file(srv.backup_dir() / "Shared" / "Photos" / "same.jpg")]++;
    for (const auto& e : fs::directory_iterator(srv.backup_dir() / ".previous-versions" / "Shared" / "Photos")) {
        found[test::read_file(e.path())]++;
    }
    // A lost content reads as 0 here, and one stored twice as 2.
    for (const auto& content : acknowledged) EXPECT_EQ(found[content], 1) << content.substr(0, 6);
    // Catches the opposite case: a stored content that was not acknowledged adds a key of its own.
    EXPECT_EQ(found.size(), acknowledged.size());
    for (int n = 0; n < 3; ++n) {
        for (int i = 0; i < ROUNDS; ++i) {
            EXPECT_EQ(test::read_file(srv.backup_dir() / ("Phone" + std::to_string(n)) / "Files" /
                                      ("f" + std::to_string(i))),
                      std::to_string(n * 1000 + i));
        }
    }
}

}  // namespace
}  // namespace drisk
