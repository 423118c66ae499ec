// A local user swapping folders for links to outside while phones upload:
// nothing may land outside the backup folder, and nothing temporary may stay.
#include "store_fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace drisk {
namespace {
namespace fs = std::filesystem;
using test::StoreTest;

// Swaps `a` and `b` (a folder and a link) over and over until told to stop.
class Swapper {
public:
    Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    int swaps() const { return swaps_; }

private:
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
            // A breath between swaps, so uploads also meet the folder in place.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // Leave the folder where it was, so the test can look at it.
        if (swaps_ % 2 != 0) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
    fs::path a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

TEST_F(StoreTest, FoldersSwappedForLinksNeverLeadOutside) {
    test::TempDir outside;
    fs::create_directories(outside / "Photos");
    const fs::path dev = dir_ / "Phone1";
    fs::create_directories(dev / "Photos");
    fs::create_directory_symlink(outside / "Photos", dev / "Decoy");
    const fs::path versions = dir_ / ".previous-versions" / "Phone1";
    fs::create_directories(versions / "Photos");
    fs::create_directory_symlink(outside / "Photos", versions / "Decoy");

    constexpr int PHONES = 4;
    constexpr int FILES = 40;
    constexpr int ATTEMPTS = 200;  // per file: refusals while the link is in place are expected
    std::atomic<int> placed{0};
    {
        Swapper uploads(dev / "Photos", dev / "Decoy");
        Swapper old_copies(versions / "Photos", versions / "Decoy");
        std::vector<std::thread> phones;
        for (int p = 0; p < PHONES; ++p) {
            phones.emplace_back([&, p] {
                for (int i = 0; i < FILES; ++i) {
                    const std::string name = "Photos/" + std::to_string(p) + "-" + std::to_string(i % 10) + ".jpg";
                    for (int a = 0; a < ATTEMPTS; ++a) {
                        const std::string r = put("Phone1", name, "content " + std::to_string(i));
                        if (r == "new" || r == "changed") {
                            ++placed;
                            break;
                        }
                        if (a == ATTEMPTS - 1) ADD_FAILURE() << name << ": " << r;
                        // A refusal is quick: wait for the folder to come back.
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        for (auto& t : phones) t.join();
        EXPECT_GT(uploads.swaps(), 0);
        EXPECT_GT(old_copies.swaps(), 0);
    }
    // Every file found its way in through the real folder in the end.
    EXPECT_EQ(placed.load(), PHONES * FILES);
    std::vector<fs::path> escaped;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
        if (!e.is_directory()) escaped.push_back(e.path());
    }
    EXPECT_TRUE(escaped.empty()) << escaped.size() << " entries outside, e.g. " << escaped.front();
    EXPECT_TRUE(temp_files(dir_.path()).empty());
}

}  // namespace
}  // namespace drisk
