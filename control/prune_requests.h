#pragma once
// "forget_removed" on the control socket: a one-off command removed old
// copies from the folder the service fills; the service's own index forgets
// them, so that no second writer stands beside it and no check of the
// service calls them missing.
#include "service/store/backup_store.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace drisk {

// Forgets the request's "paths" (index paths of old copies) that are gone
// from `backup_dir`; a path outside the versions folder, or a copy still
// there, is left alone. Through `store`'s index (the running server's), or,
// with none, the folder's own. Returns how many were forgotten. Throws
// std::runtime_error on a malformed request, StorageError when the index
// cannot be written.
std::size_t forget_removed(const nlohmann::json& request, const std::shared_ptr<BackupStore>& store,
                           const std::string& backup_dir);

}  // namespace drisk
