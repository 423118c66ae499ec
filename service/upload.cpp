#include "backup_server.h"
#include "errors.h"

#include <fmt/format.h>

namespace drisk {

void BackupServer::_put(Wire&, const std::string&, const std::filesystem::path&, Stats&) {
    throw ProtocolError(fmt::format("unknown command {}", 2));
}

void BackupServer::_keep_previous(const std::string&, const std::vector<std::string>&, const std::filesystem::path&) {}

}  // namespace drisk
