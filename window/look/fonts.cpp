/*
 * Picks one installed family for interface text and one for fixed-width text, then builds the
 * window's fonts from those two names.
 */
#include "window/look/fonts.h"

#include <QFontDatabase>

namespace drisk::window {

QString first_installed(std::span<const char* const> preferred, const QStringList& installed,
                        const QString& fallback) {
    // The order of `preferred` decides, not that of `installed`: with Cantarell and Ubuntu both
    // present, Cantarell wins.
    for (const char* family : preferred) {
        const QString name = QString::fromUtf8(family);
        if (installed.contains(name, Qt::CaseSensitive)) return name;
    }
    return fallback;
}

WindowFonts make_window_fonts() {
    const QStringList installed = QFontDatabase::families();
    const QString ui = first_installed(INTERFACE_FAMILIES, installed,
                                       QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    const QString fixed =
        first_installed(FIXED_FAMILIES, installed, QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // Filled by position, so the order must follow the fields of WindowFonts.
    WindowFonts f{
        QFont(ui, 10),
        QFont(ui, 9),
        QFont(ui, 11, QFont::Bold),
        QFont(ui, 16, QFont::Bold),
        QFont(fixed, 13, QFont::Bold),
        QFont(fixed, 9),
    };
    // Steers Qt towards another monospaced family if the named one cannot be matched.
    f.code.setStyleHint(QFont::Monospace);
    f.log.setStyleHint(QFont::Monospace);
    return f;
}

}  // namespace drisk::window
