#include "window/desktop/desktop_preference.h"

#include "window/desktop/captured_run.h"
#include "service/user_paths.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace drisk::window {
namespace {

constexpr std::chrono::milliseconds GSETTINGS_LIMIT{2000};

// Strict UTF-8: text that does not decode counts as no text at all.
bool decode_utf8(const std::string& bytes, QString& text) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    text = decoder(QByteArray::fromStdString(bytes));
    return !decoder.hasError();
}

// One "gsettings get org.gnome.desktop.interface <key>", lower-cased; empty
// when gsettings is missing, hangs, fails to run or prints no text.
QString gs(const char* key) {
    const auto out = run_captured({"gsettings", "get", "org.gnome.desktop.interface", key}, GSETTINGS_LIMIT);
    QString text;
    if (!out || !decode_utf8(*out, text)) return {};
    return text.toLower();
}

}  // namespace

bool kdeglobals_prefers_dark(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return false;
    QString text;
    if (!decode_utf8(bytes.str(), text)) return false;
    // Any of \n, \r\n and \r ends a line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const auto lines = QStringView(text).split(QLatin1Char('\n'));
    for (const auto line : lines) {
        if (line.startsWith(QLatin1String("ColorScheme=")) && line.toString().toLower().contains(QLatin1String("dark")))
            return true;
    }
    return false;
}

bool system_prefers_dark() {
    const QString scheme = gs("color-scheme");
    if (scheme.contains(QLatin1String("dark"))) return true;
    if (scheme.contains(QLatin1String("light"))) return false;
    if (gs("gtk-theme").contains(QLatin1String("dark"))) return true;
    const char* gtk_theme = std::getenv("GTK_THEME");
    if (gtk_theme != nullptr && QString::fromLocal8Bit(gtk_theme).toLower().contains(QLatin1String("dark"))) return true;
    // This file does not follow XDG_CONFIG_HOME.
    return kdeglobals_prefers_dark(home_dir() / ".config" / "kdeglobals");
}

}  // namespace drisk::window
