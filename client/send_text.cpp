/*
 * Gives client code the service's wording for sizes, unchanged.
 */
#include "client/send_text.h"

#include "service/byte_text.h"

namespace drisk::client {

std::string byte_text(std::int64_t bytes) { return byte_count_text(bytes); }

}  // namespace drisk::client
