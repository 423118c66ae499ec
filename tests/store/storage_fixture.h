#pragma once
// A running server plus a connected phone, and helpers to look at the
// device folder.
#include "client/phone_client.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace drisk::test {

inline constexpr const char* DEVICE = "Phone1";

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override { phone_ = connect(); }

    std::unique_ptr<client::PhoneClient> connect(const std::string& device = DEVICE) {
        return std::make_unique<client::PhoneClient>("127.0.0.1", srv_.port(), srv_.code(), device);
    }

    client::PhoneClient& phone() { return *phone_; }
    std::filesystem::path dev_dir() const { return srv_.backup_dir() / DEVICE; }
    std::filesystem::path versions_dir() const { return srv_.backup_dir() / ".previous-versions" / DEVICE; }

    // Every regular file below `dir` whose name is a temporary upload file.
    std::vector<std::filesystem::path> temp_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(srv_.backup_dir())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with(".drisk-") && n.ends_with(".part")) out.push_back(e.path());
        }
        return out;
    }

    // Ends the connection and waits for its summary line.
    std::string end_and_summary(const std::string& device = DEVICE) {
        phone_->end();
        EXPECT_TRUE(srv_.log().wait_for(device + ": done."));
        for (const auto& l : srv_.log().lines()) {
            if (l.text.starts_with(device + ": done.")) return l.text;
        }
        return {};
    }

    static std::int64_t mtime_ms_of(const std::filesystem::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }

    RunningServer srv_;
    std::unique_ptr<client::PhoneClient> phone_;
};

}  // namespace drisk::test
