// Names of the copies that changed files leave in the versions folder.
#include "service/store/previous_versions.h"

#include <fmt/format.h>

#include <vector>

namespace drisk {

namespace {

constexpr std::size_t STAMP_SIZE = 19;  // "2024-05-01 13-45-10"

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int number(std::string_view s, std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// A stamp as version_stamp writes it, and a day that exists.
bool is_stamp(std::string_view s) {
    if (s.size() != STAMP_SIZE) return false;
    for (std::size_t i = 0; i < STAMP_SIZE; ++i) {
        const bool sep = i == 4 || i == 7 || i == 13 || i == 16;
        if (i == 10 ? s[i] != ' ' : sep ? s[i] != '-' : !is_digit(s[i])) return false;
    }
    const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && number(s, 11, 2) < 24 &&
           number(s, 14, 2) < 60 && number(s, 17, 2) <= 60;  // a leap second
}

// `head` is the name without its extension: stem " (" stamp ")" [" " n].
std::optional<VersionName> read_head(std::string_view head, std::string_view ext) {
    VersionName v;
    std::size_t end = head.size();
    if (end > 0 && is_digit(head[end - 1])) {
        std::size_t d = end;
        while (d > 0 && is_digit(head[d - 1])) --d;
        // " 2", " 3", ...: the store never writes " 1" nor leading zeros.
        if (d == 0 || head[d - 1] != ' ' || head[d] == '0' || end - d > 9) return std::nullopt;
        v.n = number(head, d, end - d);
        if (v.n < 2) return std::nullopt;
        end = d - 1;
    }
    if (end < STAMP_SIZE + 3 || head[end - 1] != ')' || head.substr(end - STAMP_SIZE - 3, 2) != " (") return std::nullopt;
    v.stamp = std::string(head.substr(end - STAMP_SIZE - 1, STAMP_SIZE));
    if (!is_stamp(v.stamp)) return std::nullopt;
    v.original = std::string(head.substr(0, end - STAMP_SIZE - 3)) + std::string(ext);
    return v;
}

}  // namespace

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

std::optional<VersionName> parse_version_name(std::string_view name) {
    // The extension is either the part from the last dot or nothing; only a
    // reading that builds the very same name again is the store's.
    std::vector<std::size_t> splits = {name.size()};
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) splits.push_back(dot);
    for (const std::size_t at : splits) {
        auto v = read_head(name.substr(0, at), name.substr(at));
        if (v && version_name(v->original, v->stamp, v->n) == name) return v;
    }
    return std::nullopt;
}

}  // namespace drisk
