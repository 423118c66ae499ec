#pragma once
// How the scrub reads the stored files again (see index_scrub.h): a value
// of the settings, apart from the scrub itself so that the settings need
// nothing of the store.
#include <cstdint>

namespace drisk {

struct ScrubSettings {
    // Each file is read again at least this often; a file becomes due once
    // half of it has passed, so a pass has the other half to finish in.
    int days = 30;
    // The most the scrub reads per second.
    std::uint64_t bytes_per_second = 4 * 1048576;
};

}  // namespace drisk
