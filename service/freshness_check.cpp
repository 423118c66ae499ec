#include "backup_server.h"
#include "errors.h"

#include <fmt/format.h>

namespace drisk {

void BackupServer::_check(Wire&, const std::filesystem::path&, Stats&) {
    throw ProtocolError(fmt::format("unknown command {}", 1));
}

}  // namespace drisk
