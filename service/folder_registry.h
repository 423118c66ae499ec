#pragma once
// What a process keeps one of per backup folder (its store, its tracker of
// backups): found again by the folder for as long as someone holds it, and
// forgotten when nobody does.
//
// Threads: every method is safe from any thread. Keep each registry in a
// function of a .cpp file, never in a header: an inline copy in another
// binary of the process would be a second registry.
#include "service/thread_annotations.h"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace drisk {

template <class T>
class FolderRegistry {
public:
    // The live entry of `folder` when `still_valid` accepts it, else the one
    // `make` returns (which may throw; nothing is kept then). `make` runs
    // under the registry's lock, so one folder never gets two.
    template <class Make, class Valid>
    std::shared_ptr<T> find_or_make(const std::filesystem::path& folder, Make make, Valid still_valid)
        EXCLUDES(mu_) {
        MutexLock lk(mu_);
        const std::filesystem::path key = folder.lexically_normal();
        if (auto it = entries_.find(key); it != entries_.end()) {
            if (auto live = it->second.lock(); live && still_valid(*live)) return live;
        }
        std::shared_ptr<T> made = make();
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        entries_[key] = made;
        return made;
    }

    // Every entry that someone still holds.
    std::vector<std::shared_ptr<T>> live() EXCLUDES(mu_) {
        std::vector<std::shared_ptr<T>> out;
        MutexLock lk(mu_);
        for (const auto& [_, weak] : entries_) {
            if (auto entry = weak.lock()) out.push_back(std::move(entry));
        }
        return out;
    }

private:
    Mutex mu_;
    std::map<std::filesystem::path, std::weak_ptr<T>> entries_ GUARDED_BY(mu_);
};

}  // namespace drisk
