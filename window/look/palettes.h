#pragma once
// The window's two colour palettes and the rule that picks one. Plain data
// and logic: nothing here needs a display.
#include <array>
#include <string_view>

namespace drisk::window {

// Twelve named colours, each "#RRGGBB".
struct Palette {
    std::string_view name;
    std::string_view bg;         // window background, top and bottom bars
    std::string_view surface;    // cards and what sits inside them
    std::string_view ink;        // main text
    std::string_view muted;      // secondary text, time stamps, stopped status
    std::string_view line;       // card borders, unfocused entry borders
    std::string_view field;      // entries, plain buttons, the log view
    std::string_view accent;     // the primary button, focused entry border
    std::string_view on_accent;  // text on the primary button
    std::string_view select;     // selected text, plain buttons under the pointer
    std::string_view ok;
    std::string_view warn;
    std::string_view bad;

    // The colour called `colour_name` ("bg", "surface", ...). Throws
    // std::out_of_range for a name that is not one of the twelve.
    std::string_view colour(std::string_view colour_name) const;
};

inline constexpr std::array<Palette, 2> PALETTES{{
    {"light", "#EEF2F1", "#FFFFFF", "#1A2B2E", "#5B6E71", "#D3DDDB", "#F5F8F7", "#0F7B6C", "#FFFFFF", "#CDE7E2",
     "#2E7D32", "#9A5B00", "#B3261E"},
    {"dark", "#0F1719", "#172225", "#E3ECEA", "#93A8A6", "#27373B", "#1E2B2F", "#4FC3AE", "#06201B", "#24413C",
     "#7BC67E", "#E0A850", "#F2867E"},
}};

inline constexpr const Palette& LIGHT_PALETTE = PALETTES[0];
inline constexpr const Palette& DARK_PALETTE = PALETTES[1];

// "system" follows the desktop, "dark" is dark, and every other text (a
// hand-edited settings file may hold anything) is light.
const Palette& choose_palette(std::string_view theme, bool system_dark);

}  // namespace drisk::window
