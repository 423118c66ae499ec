#pragma once
// One full check of stored files, wherever it runs: in `drisk-server
// --verify` itself, or in the running service when asked on the control
// socket (then through the service's own store, so that its uploads and the
// check take the same locks and tell the same index).
#include "service/index_scrub.h"
#include "service/log_sink.h"
#include "service/store/backup_store.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace drisk {

// Why the check of `device` ("" for all) in `backup_dir` cannot start, for
// the user; "" when it can.
std::string verify_refusal(const std::filesystem::path& backup_dir, const std::string& device);

// Reads every stored file of `device` ("" for all) and compares it with its
// digest. `store`: the running service's, or null to open the folder as a
// guest beside a service that may run. Findings and read failures go to
// `log` as they come ("bad", "warn"); `progress` after each block read.
// Throws std::runtime_error when the check cannot run at all.
VerifyTally verify_stored(std::shared_ptr<BackupStore> store, const std::filesystem::path& backup_dir,
                         const std::string& device, const LogSink& log,
                         const std::function<void(const VerifyTally&)>& progress);

nlohmann::json to_json(const VerifyTally& t);
VerifyTally verify_tally_from_json(const nlohmann::json& j);

}  // namespace drisk
