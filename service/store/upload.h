#pragma once
// One admitted upload: a temporary file beside the target, written as the
// content arrives, then placed so that no stored file is ever removed. Its
// folders, its temporary file and any folder it made for nothing are gone
// again on every way out but a placement.
//
// Threads: one connection thread at a time.
#include "service/crypto.h"
#include "service/store/backup_store.h"
#include "service/store/fd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drisk {

class Upload {
public:
    Upload(std::shared_ptr<BackupStore> store, std::string device, DevicePath path, FolderWalk folder,
           FolderId folder_id, std::int64_t announced);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // Writes unless a write already failed; the first failure is remembered.
    void write(const char* data, std::size_t n);

    // Places the verified content: PUT_NEW, PUT_CHANGED (the stored copy
    // moved to the versions folder first) or PUT_SAME (the stored copy stays
    // and takes the phone's time). Raises StorageError, also for a remembered
    // write failure.
    std::uint8_t place(const Digest& digest, std::int64_t mtime_ms);

    // Closes and removes the temporary file and the folders made for it,
    // unless placed, and lets go of its folder. Runs before every answer, so
    // a phone that got its answer never leaves a temporary file behind.
    void discard();

private:
    friend class BackupStore;

    // Creates the temporary file; the store does it on admission. A failure
    // is remembered, not raised: the content is still received, and the
    // failure answered after the digest.
    void open_temporary();

    // A named temporary file, written down first; for a file system that
    // cannot make unnamed ones.
    void open_named_temporary();
    // Sets the phone's time and syncs the content, by the shared sync when
    // `shared`.
    void finish_temporary(std::int64_t mtime_ms, bool shared);
    // Gives the complete temporary file the target's name unless an entry
    // has it meanwhile (then false).
    bool link_into_place();
    // Takes the name given by link_into_place away again, if it still names
    // this upload's file: for a placement whose sync failed.
    void take_back();
    void check_space_while_receiving();
    void start_writeback();

    std::shared_ptr<BackupStore> store_;
    std::string device_;
    DevicePath path_;
    Fd dir_;
    FolderId dir_id_;
    bool holds_dir_ = true;
    std::vector<MadeFolder> made_;

    std::string temp_name_;  // empty for an unnamed temporary file
    Fd temp_;
    struct FileId {
        dev_t dev;
        ino_t ino;
    };
    std::optional<FileId> temp_file_;  // a named temporary file, once closed
    std::optional<std::uint64_t> temp_id_;
    bool placed_ = false;
    std::string error_;
    std::int64_t written_ = 0;
    std::int64_t flushed_ = 0;  // writeback started up to here
    std::int64_t dropped_ = 0;  // written back and out of the cache up to here
    std::int64_t space_checked_at_ = 0;
};

}  // namespace drisk
