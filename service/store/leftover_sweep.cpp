#include "store/leftover_sweep.h"

#include "protocol.h"
#include "store/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>


namespace drisk {

bool is_temporary_name(std::string_view name) {
    constexpr std::size_t HEX = 12;
    if (name.size() != TEMP_PREFIX.size() + HEX + TEMP_SUFFIX.size()) return false;
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
    for (const char c : name.substr(TEMP_PREFIX.size(), HEX)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::size_t sweep_leftovers(int root, const std::function<bool(const std::string&)>& in_use) {
    std::size_t removed = 0;
    walk_tree(root, [&](const std::string&, int parent, const char* name, unsigned char type) {
        if (type == DT_REG && is_temporary_name(name) && !in_use(name) && ::unlinkat(parent, name, 0) == 0) ++removed;
    });
    return removed;
}

}  // namespace drisk
