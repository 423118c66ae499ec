/*
 * Finds a palette's colours by name and turns the theme setting into a reference to one of the two
 * constant palettes.
 */
#include "window/look/palettes.h"

#include <stdexcept>
#include <string>

namespace drisk::window {

std::string_view Palette::colour(std::string_view colour_name) const {
    // A colour added to the struct needs a row here too, or its name throws.
    const std::pair<std::string_view, std::string_view> named[] = {
        {"bg", bg},         {"surface", surface},     {"ink", ink},       {"muted", muted},
        {"line", line},     {"field", field},         {"accent", accent}, {"on_accent", on_accent},
        {"select", select}, {"ok", ok},               {"warn", warn},     {"bad", bad},
    };
    for (const auto& [key, value] : named) {
        if (key == colour_name) return value;
    }
    // apply_styling catches exactly this type to skip one widget; another type would break off its
    // pass.
    throw std::out_of_range("no palette colour named " + std::string(colour_name));
}

const Palette& choose_palette(std::string_view theme, bool system_dark) {
    // Matching is case-sensitive: "Dark" falls through to light, whatever system_dark says.
    if (theme == "system") return system_dark ? DARK_PALETTE : LIGHT_PALETTE;
    if (theme == "dark") return DARK_PALETTE;
    return LIGHT_PALETTE;
}

}  // namespace drisk::window
