#include "service/errors.h"

#include <cstring>

namespace drisk {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace drisk
