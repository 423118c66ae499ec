/*
 * Drives an upload through a store in one call, from admission through writing to placement, and
 * turns each outcome into a short text that a test can compare. The fixture opens its store on a
 * temporary folder of its own; the static helpers work on a store or folder passed in, so tests
 * without the fixture use them too.
 */
#pragma once
// A store on a fresh folder, and uploads driven straight through it.
#include "service/crypto.h"
#include "service/errors.h"
#include "service/protocol.h"
#include "service/store/backup_store.h"
#include "service/store/upload.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace drisk::test {

class StoreTest : public ::testing::Test {
public:
    TempDir dir_;
    // Must stay below dir_: members are built in order, so the folder exists before the store
    // opens it, and the store's handle is dropped before the folder.
    std::shared_ptr<BackupStore> store_ = BackupStore::open(dir_.path());

    static DevicePath path(const std::string& text) {
        auto p = DevicePath::parse(text);
        EXPECT_TRUE(p.has_value()) << text;
        return *p;
    }

    // The whole store side of one upload. Returns the PUT_ status, or the
    // refusal or storage error as text.
    std::string put(const std::string& device, const std::string& text, const std::string& content,
                    std::int64_t mtime_ms = 0) {
        return put_into(*store_, device, text, content, mtime_ms);
    }
    static std::string put_into(BackupStore& store, const std::string& device, const std::string& text,
                                const std::string& content, std::int64_t mtime_ms = 0) {
        auto adm = store.admit(device, path(text), static_cast<std::int64_t>(content.size()));
        if (!adm.upload) return "refused: " + adm.refusal;
        adm.upload->write(content.data(), content.size());
        // Only a StorageError from placing becomes text; an exception from admit or write reaches
        // the test.
        try {
            return status_text(adm.upload->place(sha256(content), mtime_ms));
        } catch (const StorageError& e) {
            return std::string("failed: ") + e.what();
        }
    }

    static std::string status_text(std::uint8_t s) {
        switch (s) {
            case PUT_NEW: return "new";
            case PUT_CHANGED: return "changed";
            case PUT_SAME: return "same";
            default: return "?";
        }
    }

    // Every entry below `root` whose name is a temporary upload file.
    static std::vector<std::filesystem::path> temp_files(const std::filesystem::path& root) {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With an error code the walk does not throw: a root that cannot be opened gives an empty
        // list, and a failed step ends the loop.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string n = it->path().filename().string();
            if (n.starts_with(".drisk-") && n.ends_with(".part")) out.push_back(it->path());
        }
        return out;
    }
};

}  // namespace drisk::test
