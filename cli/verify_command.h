#pragma once
// drisk-server --verify [PHONE]: every stored file (of one phone, or of all)
// read in full now and compared with its digest, with a progress bar on a
// terminal and a summary; the findings are kept in the index like the
// scrub's. Through the running service when it fills this folder (its
// uploads and the check then share the store's locks), directly otherwise.
// Exit status 0 when all is intact, EXIT_DAMAGE_FOUND when a file is
// damaged or missing, 1 when the check could not run or a file could not
// be read.
#include <filesystem>
#include <string>

namespace drisk {

int run_verify(const std::filesystem::path& backup_dir, const std::string& device, bool json, bool through_service);

}  // namespace drisk
