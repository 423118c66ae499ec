#pragma once
// Sizes shared by the widget factories and the styling pass. A Qt style
// sheet replaces a widget's whole look, so the pass repeats the padding and
// border widths that the factories chose.
namespace drisk::window {

inline constexpr int BUTTON_PAD_X = 14;
inline constexpr int BUTTON_PAD_Y = 6;
inline constexpr int FOCUS_RING = 2;       // a button's keyboard focus ring, inside its padding
inline constexpr int ENTRY_BORDER = 6;     // space in the field colour around the text
inline constexpr int ENTRY_RING = 1;       // the focus ring around it
inline constexpr int LOG_BORDER = 8;       // space in the field colour around the log's text
inline constexpr int SCROLLBAR_WIDTH = 12;
inline constexpr int CARD_RING = 1;
// Where the style draws a table cell's text, from the cell's left edge; the
// header's text starts there too, so that both line up.
inline constexpr int TABLE_TEXT_INSET = 3;
// Space between the table's columns, beyond their widest text.
inline constexpr int TABLE_COLUMN_GAP = 16;

}  // namespace drisk::window
