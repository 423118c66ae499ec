#include "window/look/widget_kit.h"

#include "window/look/geometry.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace drisk::window {

QLabel* WidgetKit::label(QWidget* parent, const QString& text, const char* role, const char* on, const QFont* font) {
    auto* l = reg(new QLabel(text, parent), role, on);
    // Labels show file and device names from phones and folder paths: never
    // read them as markup, which could draw a forged heading or load images.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font != nullptr ? *font : fonts.body);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

QPushButton* WidgetKit::button(QWidget* parent, const QString& text, std::function<void()> action, bool primary,
                               const char* on) {
    auto* b = reg(new QPushButton(text, parent), primary ? "primary" : "button", on);
    b->setFont(fonts.body);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    // Focus comes from the keyboard only, so its ring shows where Space
    // would act, not where the pointer last clicked.
    b->setFocusPolicy(Qt::TabFocus);
    // A short window takes its height from the log, never from a control.
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(b, &QPushButton::clicked, b, [this, action = std::move(action)] { run_(action); });
    return b;
}

QLineEdit* WidgetKit::entry(QWidget* parent, const QString& text, int width_chars, const QFont* font, bool read_only) {
    auto* e = reg(new QLineEdit(text, parent), "entry");
    e->setFont(font != nullptr ? *font : fonts.body);
    e->setReadOnly(read_only);
    e->setCursorPosition(0);
    // Width in characters of the font's "0", plus the padding and the ring
    // and the two pixels that Qt keeps on each side of the text.
    const int chars = QFontMetrics(e->font()).horizontalAdvance(QLatin1Char('0')) * width_chars;
    e->setMinimumWidth(chars + 2 * (ENTRY_BORDER + ENTRY_RING + 2));
    e->setMaximumWidth(e->minimumWidth());
    e->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return e;
}

}  // namespace drisk::window
