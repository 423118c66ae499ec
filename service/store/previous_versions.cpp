// Names of the copies that changed files leave in the versions folder.
#include "store/previous_versions.h"

#include <fmt/format.h>

namespace drisk {

std::optional<std::string> version_stamp(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
    const long year = static_cast<long>(local.tm_year) + 1900;
    if (year < 1 || year > 9999) return std::nullopt;
    // strftime's %Y gives "500" for the year 500: the name must keep its
    // fixed width, or nothing can read it back.
    return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec);
}

std::string version_name(std::string_view name, std::string_view stamp, int n) {
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && name.find_first_not_of('.') < dot;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    if (n <= 1) return fmt::format("{} ({}){}", stem, stamp, ext);
    return fmt::format("{} ({}) {}{}", stem, stamp, n, ext);
}

}  // namespace drisk
