#pragma once
// "verify" on the control socket: the running service checks its stored
// files on a thread of its own, through its own store, sends
// "verify_progress" and "verify_line" events and answers when done.
#include "service/log_sink.h"
#include "service/store/backup_store.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace drisk {

// `store`: the running server's, or null to open the folder for the check
// alone. Each finding also goes to `log` (the service's). Throws
// std::runtime_error, with no thread started, when the check cannot begin.
// `send` must be safe from any thread.
void start_verify(const nlohmann::json& request, std::shared_ptr<BackupStore> store, const std::string& backup_dir,
                  LogSink log, std::function<void(const nlohmann::json& message, bool last)> send);

}  // namespace drisk
