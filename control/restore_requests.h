#pragma once
// Getting files back through the control socket: the running service reads
// its backup folder and writes the restore, so a face of the same user needs
// no access of its own; each side goes through file_copies.h and restore.h.
#include "core/copies/file_copies.h"
#include "core/copies/restore.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace drisk {

// JSON forms of a file's copies and of a restore's result.
FileCopies copies_from_json(const nlohmann::json& doc);
nlohmann::json to_json(const RestoreRequest& r);  // without the backup folder: the service's own counts
RestoreRequest restore_request_from_json(const nlohmann::json& j, const std::string& backup_dir);
nlohmann::json to_json(const RestoreResult& r);
RestoreResult restore_result_from_json(const nlohmann::json& j);

// The service's side: "versions" answers at once; "restore" runs on a thread
// of its own, sends "restore_progress" events and answers when done, through
// `send`, which must be safe from any thread.
nlohmann::json answer_versions(const nlohmann::json& request, const std::string& backup_dir);
void start_restore(const nlohmann::json& request, const std::string& backup_dir,
                   std::function<void(const nlohmann::json& message, bool last)> send);

}  // namespace drisk
