// The real program killed with SIGKILL in the middle of uploads: every
// acknowledged file is intact and no target holds a partial file.
#include "client/phone_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <thread>

extern char** environ;

namespace drisk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string content_for(int file, int version) {
    // Large enough that a kill often lands mid-file.
    return "file " + std::to_string(file) + " version " + std::to_string(version) + "\n" +
           std::string(200000 + file * 1000, static_cast<char>('a' + version % 26));
}

TEST(Crash, KillDuringUploadsLosesNothingAcknowledged) {
    test::TempDir home;
    const fs::path backup = home / "backups";
    const int port = test::free_port();
    test::write_file(home / "config" / "drisk-server" / "config.json",
                     R"({"backup_dir": ")" + backup.string() + R"(", "port": )" + std::to_string(port) +
                         R"(, "code": "ABCD-EFGH-JKMN"})");

    const std::string xdg = "XDG_CONFIG_HOME=" + (home / "config").string();
    const std::string home_var = "HOME=" + home.path().string();
    const char* argv[] = {DRISK_SERVER_BINARY, "--headless", nullptr};
    const char* envp[] = {xdg.c_str(), home_var.c_str(), "PATH=/usr/bin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, DRISK_SERVER_BINARY, &actions, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)),
              0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait (bounded) until the server answers.
    std::unique_ptr<client::PhoneClient> probe;
    for (int i = 0; i < 100 && !probe; ++i) {
        try {
            probe = std::make_unique<client::PhoneClient>("127.0.0.1", port, "ABCD-EFGH-JKMN", "probe");
        } catch (const client::ClientError&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(probe) << "the server did not start";
    probe.reset();

    std::mutex mu;
    std::map<std::string, std::string> acked;  // path -> last acknowledged content
    std::map<std::string, std::vector<std::string>> sent;  // every content offered per path
    std::atomic<int> acks{0};
    auto uploader = [&](int who) {
        try {
            client::PhoneClient phone("127.0.0.1", port, "ABCD-EFGH-JKMN", "Phone", 10s);
            for (int round = 0; round < 1000; ++round) {
                const int file = who * 10 + round % 10;
                const std::string path = "Data/f" + std::to_string(file);
                const std::string content = content_for(file, round / 10);
                {
                    std::lock_guard lk(mu);
                    sent[path].push_back(content);
                }
                const auto r = phone.put_bytes(path, content, 1714571110000, 65536);
                if (r.status == client::PutStatus::error) continue;
                std::lock_guard lk(mu);
                acked[path] = content;
                ++acks;
            }
        } catch (const client::ClientError&) {
            // the server was killed: expected
        }
    };
    std::vector<std::thread> threads;
    for (int who = 0; who < 3; ++who) threads.emplace_back(uploader, who);
    for (int i = 0; i < 200 && acks.load() < 60; ++i) std::this_thread::sleep_for(25ms);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (auto& t : threads) t.join();

    ASSERT_GE(acks.load(), 1);
    // An acknowledged content is at its target or, when the kill came between
    // moving it aside and placing its successor, in the versions folder.
    std::multiset<std::string> stored;
    for (const auto& e : fs::recursive_directory_iterator(backup)) {
        if (e.is_regular_file()) stored.insert(test::read_file(e.path()));
    }
    for (const auto& [path, content] : acked) {
        EXPECT_TRUE(stored.contains(content)) << path << " lost its acknowledged content";
    }
    // Every file under a target name is one whole content that was sent.
    for (const auto& e : fs::recursive_directory_iterator(backup / "Phone")) {
        if (!e.is_regular_file() || e.path().filename().string().ends_with(".part")) continue;
        const std::string rel = fs::relative(e.path(), backup / "Phone").string();
        const std::string got = test::read_file(e.path());
        const auto& offered = sent[rel];
        EXPECT_TRUE(std::find(offered.begin(), offered.end(), got) != offered.end()) << rel << " holds a partial file";
    }
}

}  // namespace
}  // namespace drisk
