#pragma once
// The backup folder: what phones' uploads and checks do to it, without a
// socket in sight. One store per backup folder in a process (open() hands out
// the same one), so connections of a server that was stopped and started
// again share its locks and its registry of temporary files.
//
// Threads: every method may be called from any connection thread at once.
// Lifetime: owned by std::shared_ptr; sessions and uploads hold it.
#include "store/device_path.h"
#include "store/folder_sync.h"
#include "store/folder_walk.h"
#include "store/path_locks.h"
#include "thread_annotations.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drisk {

class Upload;

class BackupStore : public std::enable_shared_from_this<BackupStore> {
public:
    // The store of `backup_dir` (absolute), creating the folder (0700, its
    // missing parents as usual) when it is missing. Throws StorageError with
    // the system's text and the folder.
    static std::shared_ptr<BackupStore> open(const std::filesystem::path& backup_dir);

    // Removes every temporary file still being written, in every store of the
    // process, and refuses new ones: for the moment the process ends.
    static void discard_all_temporary_files();

    const std::filesystem::path& path() const { return path_; }

    // The sweep of temporary files that an earlier run left behind, started
    // when the store was opened; ready with how many it removed. It runs
    // beside the phones, so it never holds up the start of the service.
    std::shared_future<std::size_t> leftovers_swept() const { return sweep_; }

    // One check batch of one device: entries answered one by one, with the
    // folder of the previous entry kept open for the next.
    class CheckBatch {
    public:
        CheckBatch(const BackupStore& store, std::string device);
        // NEED_NO, NEED_YES or NEED_INVALID for one entry.
        std::uint8_t need(std::string_view path, std::int64_t size, std::int64_t mtime_ms);

    private:
        const BackupStore& store_;
        std::string device_;
        std::vector<std::string> folder_key_;
        FolderWalk folder_;
    };

    // Admits an upload of `path` for `device` with its announced size: the
    // folders are made and checked, the target and the free space tested. On
    // refusal, `refusal` holds the reason for the phone and the log.
    struct Admission {
        std::unique_ptr<Upload> upload;
        std::string refusal;
    };
    Admission admit(const std::string& device, const DevicePath& path, std::int64_t size);

    // Moves the stored file `name` in `dir` (the device path `path` of
    // `device`) into the versions folder under a time-stamped name that is
    // free. Raises StorageError; the file then stays where it was.
    void keep_previous(const std::string& device, const DevicePath& path, int dir);

    ~BackupStore();
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

private:
    friend class Upload;
    BackupStore(std::filesystem::path path, RootFolder root);

    // Why an upload at the end of `walk` cannot be admitted, or "".
    static std::string admission_refusal(const FolderWalk& walk, const DevicePath& path, std::int64_t size);

    // Removes the folders a walk made for an upload that placed nothing, as
    // long as each is empty, and never while another upload is between
    // finding its folders and putting its temporary file in them.
    void remove_unused_folders(std::vector<CreatedFolder>& created);

    // Syncs the parent of each folder a walk made, so that the folders
    // leading to a placed file are as durable as the file; then forgets them.
    void sync_parents(std::vector<CreatedFolder>& created);

    // The device folder's path components below the backup folder.
    std::vector<std::string> device_folders(const std::string& device, const DevicePath& path) const;

    // Registry of temporary files being written: name and a descriptor of
    // their folder, so they can be removed at the end of the process. A name
    // is registered before its file is made, so the sweep never takes it.
    // Raises StorageError when the process is ending or no descriptor is left.
    std::uint64_t register_temporary(int dir, const std::string& name) EXCLUDES(temps_mu_);
    bool is_registered(std::uint64_t id) EXCLUDES(temps_mu_);
    void unregister_temporary(std::uint64_t id) EXCLUDES(temps_mu_);
    void discard_temporaries() EXCLUDES(temps_mu_);
    bool temporary_in_use(const std::string& name) EXCLUDES(temps_mu_);

    // Only the one process that uses the folder may sweep it: a process holds
    // a shared lock on the folder for as long as its store lives.
    void start_sweep();

    const std::filesystem::path path_;
    const RootFolder root_;
    PathLocks locks_;
    FolderSync syncs_;
    // Shared by admissions while they walk and make their temporary file;
    // exclusive while made folders are taken away again.
    std::shared_mutex folders_in_use_;
    Fd in_use_lock_;
    std::shared_future<std::size_t> sweep_;

    struct Temporary {
        Fd dir;
        std::string name;
    };
    Mutex temps_mu_;
    std::map<std::uint64_t, Temporary> temps_ GUARDED_BY(temps_mu_);
    std::uint64_t next_temp_ GUARDED_BY(temps_mu_) = 0;
    bool closed_ GUARDED_BY(temps_mu_) = false;
};

}  // namespace drisk
