/*
 * Each function rules out a missing key before it indexes the const object, then goes by the JSON
 * type really stored, so a getter meets only a type it can convert.
 */
#include "settings_values.h"

namespace drisk::window {

std::string text_of(const Settings& cfg, const char* key) {
    if (!cfg.contains(key)) return {};
    const Settings& v = cfg[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    // The number 8080 becomes "8080" and false becomes "false".
    return v.dump();
}

bool truthy(const Settings& cfg, const char* key) {
    if (!cfg.contains(key)) return false;
    const Settings& v = cfg[key];
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // empty() is false for every text, so texts are measured themselves.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace drisk::window
