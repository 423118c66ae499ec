/*
 * Carries out --phone-limit: it stores the phone's limit or watch state for the backup folder,
 * then prints the rule that now holds, or returns 1 if no such phone is found.
 */
#include "cli/phone_limit_command.h"

#include "core/health/phone_health.h"
#include "core/records/phone_records.h"
#include "service/log_text.h"

#include <cstdint>
#include <iostream>
#include <optional>

namespace drisk {

int run_phone_limit(const Options::PhoneLimit& l, const std::filesystem::path& dir) {
    // "auto" and "off" both give no limit here; only the watched flag tells them apart.
    const std::optional<std::int64_t> limit = l.days ? std::optional<std::int64_t>(*l.days * DAY) : std::nullopt;
    if (!set_phone_watch(dir, l.phone, limit, l.watched)) {
        std::cerr << "No phone named " << log_text(l.phone) << " has backed up to " << dir.string() << "." << std::endl;
        return 1;
    }
    // Tested before the limit, since "off" has none either and would otherwise be reported as
    // "auto".
    if (!l.watched) {
        std::cout << log_text(l.phone) << " is not watched until its next backup." << std::endl;
    } else if (limit) {
        std::cout << log_text(l.phone) << " is overdue " << limit_text(*limit) << " after its last complete backup."
                  << std::endl;
    } else {
        std::cout << log_text(l.phone) << " is overdue after 3 times its usual interval, from 1 to 7 days."
                  << std::endl;
    }
    return 0;
}

}  // namespace drisk
