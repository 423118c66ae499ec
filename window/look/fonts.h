#pragma once
// The window's six fonts, from the first preferred family that is installed.
#include <QFont>
#include <QString>
#include <QStringList>

#include <span>

namespace drisk::window {

inline constexpr const char* INTERFACE_FAMILIES[] = {"Inter", "Cantarell", "Noto Sans", "Ubuntu", "DejaVu Sans"};
inline constexpr const char* FIXED_FAMILIES[] = {"JetBrains Mono", "Noto Sans Mono", "DejaVu Sans Mono"};

// The first of `preferred` that is in `installed` (exact, case-sensitive
// names), else `fallback`.
QString first_installed(std::span<const char* const> preferred, const QStringList& installed,
                        const QString& fallback);

struct WindowFonts {
    QFont body;   // 10 pt: labels, entries, buttons, check and radio buttons
    QFont small;  // 9 pt: card notes, the now line
    QFont head;   // 11 pt bold: card titles
    QFont title;  // 16 pt bold: the window title
    QFont code;   // fixed-width 13 pt bold: the access code
    QFont log;    // fixed-width 9 pt: the activity log
};

// Needs the application object (it asks the font database).
WindowFonts make_window_fonts();

}  // namespace drisk::window
