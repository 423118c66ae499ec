#include "window/look/styling.h"

#include "window/look/geometry.h"
#include "window/log_view.h"
#include "service/log_sink.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolTip>
#include <QTreeView>

#include <map>
#include <stdexcept>
#include <string>

// How each property of a role maps onto Qt ("B" is the colour named by the
// entry's `on`; QSS = the widget's own style sheet, selected by object name
// so that it never reaches the widget's children):
//
// role     property                        Qt
// -------  ------------------------------  -------------------------------------------------
// root     background bg                   QPalette Window (a top-level widget fills with it);
//                                          the other palette roles follow the same palette so
//                                          that dialogs, which take the window's palette, and
//                                          tooltips read well
// frame    background B                    QSS background
// card     background surface              QSS background
//          1-px border in line, focused    QSS border 1px solid line (frames take no focus,
//          or not                          so one colour serves both states)
// text     background B, foreground ink    QSS background, color
// muted    background B, foreground muted  QSS background, color
// status   background B                    QSS background (text colour: update_status)
// entry    background field                QSS background, also for :read-only
//          foreground ink, cursor ink      QSS color (Qt draws the cursor in the text colour)
//          disabled bg field / fg muted    QSS :disabled background, color
//          ring line / accent with focus   QSS border-color, :focus border-color
//          selection select / ink          QSS selection-background-color, selection-color
// primary  background accent, fg on_accent QSS background, color; :hover and :pressed the same
//          disabled foreground on_accent   QSS :disabled color
//          keyboard focus ring on_accent   QSS border in the background colour, :focus border-color
// button   background field, fg ink        QSS background, color
//          active select / ink             QSS :hover and :pressed background, color
//          disabled foreground muted       QSS :disabled color
//          keyboard focus ring accent      QSS border in the background colour, :focus border-color
// check    background B, foreground ink    QPalette Button and Window (filled), WindowText,
//                                          ButtonText, Text
//          active background B / fg ink    nothing to set: Qt has no hover colours for these
//          indicator field                 QPalette Base: IndicatorStyle fills the box or
//                                          circle with it, outlines it in Mid (muted: `line`
//                                          all but vanishes on the dark background) and
//                                          draws the mark or dot in Text (ink)
// log      background field, fg ink,       QSS background, color (cursor as for entries)
//          cursor ink
//          selection select / ink          QSS selection-background-color, selection-color
//          tags ok/warn/bad/file/time      LogView tag colours: ok, warn, bad, muted, muted
// scroll   slider muted                    QSS ::handle background (`line` on `field`, about
//                                          1.2:1 to 1.3:1, is too faint to find; `muted`
//                                          stands out by more than 3:1 in both palettes)
//          slider under the pointer ink    QSS ::handle:hover background
//          trough field                    QSS background, ::add-page/::sub-page background
//          focus ring 0, border 0          QSS border 0; the arrows are left out (Qt draws
//                                          style-sheet arrows only from images)
// table    background field, fg ink        QSS background, color; a 1-px border in line
//          (the "Phones…" dialog's table)  header: background surface, text muted, a line
//                                          under it; its scroll bars as the scroll role
// tree     as table (Browse's folder tree)     the same rules on a QTreeView; branch marks in
//                                          the dialog palette's Text (ink)
// combo    background field, fg ink        QSS background, color, a 1-px border in line,
//          ring accent with focus          :focus border-color; :disabled color muted
//          its list field / ink,           QSS QAbstractItemView background, color,
//          selection select / ink          selection-background-color, selection-color
// progress trough field, border line       QSS background, border 1px solid line
//          bar accent, text ink            QSS ::chunk background, color
//
// The entry role also takes a spin box (a date and time entry): the same
// rules, selected by the widget's own class.
//
// A widget of another class than its role expects cannot take the role's
// properties; its entry is skipped for the pass.

namespace drisk::window {
namespace {

std::string c(std::string_view colour) { return std::string(colour); }

// "Class#name": every registered widget has a unique object name (see
// ServerWindow::reg), so the rule matches that widget alone.
std::string selector(QWidget* w, const char* cls) {
    return std::string(cls) + "#" + w->objectName().toStdString();
}

void set_sheet(QWidget* w, const std::string& sheet) { w->setStyleSheet(QString::fromStdString(sheet)); }

void style_root(QWidget* w, const Palette& p) {
    QPalette pal = w->palette();
    const std::pair<QPalette::ColorRole, std::string_view> roles[] = {
        {QPalette::Window, p.bg},          {QPalette::WindowText, p.ink},    {QPalette::Base, p.field},
        {QPalette::AlternateBase, p.surface}, {QPalette::Text, p.ink},      {QPalette::Button, p.field},
        {QPalette::ButtonText, p.ink},     {QPalette::Highlight, p.select},  {QPalette::HighlightedText, p.ink},
        {QPalette::ToolTipBase, p.surface}, {QPalette::ToolTipText, p.ink}, {QPalette::PlaceholderText, p.muted},
        {QPalette::Link, p.accent},
    };
    for (const auto& [role, colour] : roles) pal.setColor(role, QColor(QString::fromLatin1(colour)));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, QColor(QString::fromLatin1(p.muted)));
    w->setPalette(pal);
    // Tooltips are windows of their own, with one palette for the whole
    // program: this window's.
    QToolTip::setPalette(pal);
}

bool style_frame(QWidget* w, std::string_view base) {
    if (qobject_cast<QFrame*>(w) == nullptr) return false;
    set_sheet(w, selector(w, "QFrame") + " { background: " + c(base) + "; border: 0; }");
    return true;
}

bool style_card(QWidget* w, const Palette& p) {
    if (qobject_cast<QFrame*>(w) == nullptr) return false;
    set_sheet(w, selector(w, "QFrame") + " { background: " + c(p.surface) + "; border: " + std::to_string(CARD_RING) +
                     "px solid " + c(p.line) + "; }");
    return true;
}

bool style_label(QWidget* w, std::string_view base, std::string_view fg) {
    if (qobject_cast<QLabel*>(w) == nullptr) return false;
    std::string sheet = selector(w, "QLabel") + " { background: " + c(base) + ";";
    if (!fg.empty()) sheet += " color: " + c(fg) + ";";
    set_sheet(w, sheet + " }");
    return true;
}

bool style_entry(QWidget* w, const Palette& p) {
    const char* cls = qobject_cast<QLineEdit*>(w) != nullptr         ? "QLineEdit"
                      : qobject_cast<QAbstractSpinBox*>(w) != nullptr ? w->metaObject()->className()
                                                                      : nullptr;
    if (cls == nullptr) return false;
    const std::string s = selector(w, cls);
    set_sheet(w, s + " { background: " + c(p.field) + "; color: " + c(p.ink) + "; border: " +
                     std::to_string(ENTRY_RING) + "px solid " + c(p.line) + "; padding: " +
                     std::to_string(ENTRY_BORDER - 1) + "px " + std::to_string(ENTRY_BORDER) +
                     "px; selection-background-color: " + c(p.select) + "; selection-color: " + c(p.ink) + "; }\n" +
                     s + ":focus { border-color: " + c(p.accent) + "; }\n" + s + ":read-only { background: " +
                     c(p.field) + "; }\n" + s + ":disabled { background: " + c(p.field) + "; color: " + c(p.muted) +
                     "; }");
    return true;
}

bool style_button(QWidget* w, std::string_view bg, std::string_view fg, std::string_view active_bg,
                  std::string_view active_fg, std::string_view disabled_fg, std::string_view ring) {
    if (qobject_cast<QPushButton*>(w) == nullptr) return false;
    const std::string s = selector(w, "QPushButton");
    // The ring sits inside the padding, in the button's own colour until
    // the keyboard brings the focus, so the button keeps its size.
    set_sheet(w, s + " { background: " + c(bg) + "; color: " + c(fg) + "; border: " + std::to_string(FOCUS_RING) +
                     "px solid " + c(bg) + "; outline: none; padding: " + std::to_string(BUTTON_PAD_Y - FOCUS_RING) +
                     "px " + std::to_string(BUTTON_PAD_X - FOCUS_RING) + "px; }\n" + s + ":hover, " + s +
                     ":pressed { background: " + c(active_bg) + "; color: " + c(active_fg) +
                     "; border-color: " + c(active_bg) + "; }\n" + s + ":focus { border-color: " + c(ring) + "; }\n" +
                     s + ":disabled { color: " + c(disabled_fg) + "; }");
    return true;
}

bool style_check(QWidget* w, std::string_view base, const Palette& p) {
    if (qobject_cast<QAbstractButton*>(w) == nullptr) return false;
    QPalette pal = w->palette();
    // Buttons fill their background with the Button role.
    pal.setColor(QPalette::Window, QColor(QString::fromLatin1(base)));
    pal.setColor(QPalette::Button, QColor(QString::fromLatin1(base)));
    pal.setColor(QPalette::WindowText, QColor(QString::fromLatin1(p.ink)));
    pal.setColor(QPalette::ButtonText, QColor(QString::fromLatin1(p.ink)));
    pal.setColor(QPalette::Text, QColor(QString::fromLatin1(p.ink)));
    pal.setColor(QPalette::Base, QColor(QString::fromLatin1(p.field)));
    pal.setColor(QPalette::Mid, QColor(QString::fromLatin1(p.muted)));
    w->setAutoFillBackground(true);
    w->setPalette(pal);
    return true;
}

bool style_log(QWidget* w, const Palette& p) {
    auto* view = dynamic_cast<LogView*>(w);  // LogView has no meta-object of its own
    if (view == nullptr) return false;
    set_sheet(w, selector(w, "QPlainTextEdit") + " { background: " + c(p.field) + "; color: " + c(p.ink) +
                     "; border: 0; selection-background-color: " + c(p.select) + "; selection-color: " + c(p.ink) +
                     "; }");
    auto q = [](std::string_view colour) { return QColor(QString::fromLatin1(colour)); };
    view->set_tag_colours({
        {QStringLiteral("ok"), q(p.ok)},
        {QStringLiteral("warn"), q(p.warn)},
        {QStringLiteral("bad"), q(p.bad)},
        {QString::fromLatin1(LOG_DAMAGE), q(p.bad)},
        {QStringLiteral("file"), q(p.muted)},
        {QStringLiteral("time"), q(p.muted)},
    });
    return true;
}

bool style_scroll(QWidget* w, const Palette& p) {
    if (qobject_cast<QScrollBar*>(w) == nullptr) return false;
    const std::string s = selector(w, "QScrollBar");
    set_sheet(w, s + " { background: " + c(p.field) + "; border: 0; margin: 0; width: " +
                     std::to_string(SCROLLBAR_WIDTH) + "px; }\n" + s + "::handle { background: " + c(p.muted) +
                     "; border: 0; min-height: 24px; }\n" + s + "::handle:hover { background: " + c(p.ink) +
                     "; }\n" + s + "::add-line, " + s + "::sub-line { height: 0; width: 0; border: 0; }\n" + s +
                     "::add-page, " + s + "::sub-page { background: " + c(p.field) + "; }");
    return true;
}

// The scroll role's rules, for a scroll bar selected by `s`.
std::string scroll_rules(const std::string& s, const Palette& p) {
    return s + "::handle { background: " + c(p.muted) + "; border: 0; min-height: 24px; min-width: 24px; }\n" + s +
           "::handle:hover { background: " + c(p.ink) + "; }\n" + s + "::add-line, " + s +
           "::sub-line { height: 0; width: 0; border: 0; }\n" + s + "::add-page, " + s +
           "::sub-page { background: " + c(p.field) + "; }\n";
}

// The table and tree roles: a bordered view on field, its header on
// surface, its scroll bars as the scroll role.
std::string item_view_sheet(const std::string& s, const Palette& p) {
    const std::string bar = s + " QScrollBar";
    return s + " { background: " + c(p.field) + "; color: " + c(p.ink) + "; border: 1px solid " + c(p.line) +
           "; gridline-color: " + c(p.line) + "; selection-background-color: " + c(p.select) +
           "; selection-color: " + c(p.ink) + "; }\n" + s + " QHeaderView { background: " + c(p.surface) +
           "; border: 0; border-bottom: 1px solid " + c(p.line) + "; }\n" + s + " QHeaderView::section { background: " + c(p.surface) +
           "; color: " + c(p.muted) + "; border: 0; padding: 6px " + std::to_string(TABLE_TEXT_INSET) + "px; }\n" + s +
           " QTableCornerButton::section { background: " + c(p.surface) + "; border: 0; }\n" + bar +
           " { background: " + c(p.field) + "; border: 0; margin: 0; }\n" + bar + ":vertical { width: " +
           std::to_string(SCROLLBAR_WIDTH) + "px; }\n" + bar + ":horizontal { height: " +
           std::to_string(SCROLLBAR_WIDTH) + "px; }\n" + scroll_rules(bar, p);
}

bool style_table(QWidget* w, const Palette& p) {
    if (qobject_cast<QTableWidget*>(w) == nullptr) return false;
    set_sheet(w, item_view_sheet(selector(w, "QTableWidget"), p));
    return true;
}

bool style_tree(QWidget* w, const Palette& p) {
    if (qobject_cast<QTreeView*>(w) == nullptr) return false;
    set_sheet(w, item_view_sheet(selector(w, "QTreeView"), p));
    return true;
}

bool style_combo(QWidget* w, const Palette& p) {
    if (qobject_cast<QComboBox*>(w) == nullptr) return false;
    const std::string s = selector(w, "QComboBox");
    // The list pops up as a child of the box, so the box's sheet reaches it.
    set_sheet(w, s + " { background: " + c(p.field) + "; color: " + c(p.ink) + "; border: " +
                     std::to_string(ENTRY_RING) + "px solid " + c(p.line) + "; padding: " +
                     std::to_string(ENTRY_BORDER - 1) + "px " + std::to_string(ENTRY_BORDER) +
                     "px; selection-background-color: " + c(p.select) + "; selection-color: " + c(p.ink) + "; }\n" +
                     s + ":focus { border-color: " + c(p.accent) + "; }\n" + s + ":disabled { color: " + c(p.muted) +
                     "; }\n" + s + " QAbstractItemView { background: " + c(p.field) + "; color: " + c(p.ink) +
                     "; border: 1px solid " + c(p.line) + "; outline: 0; selection-background-color: " + c(p.select) +
                     "; selection-color: " + c(p.ink) + "; }");
    return true;
}

bool style_progress(QWidget* w, const Palette& p) {
    if (qobject_cast<QProgressBar*>(w) == nullptr) return false;
    const std::string s = selector(w, "QProgressBar");
    set_sheet(w, s + " { background: " + c(p.field) + "; color: " + c(p.ink) + "; border: 1px solid " + c(p.line) +
                     "; text-align: center; }\n" + s + "::chunk { background: " + c(p.accent) + "; }");
    return true;
}

void style_entry_by_role(const RoleEntry& entry, const Palette& p) {
    QWidget* w = entry.widget.data();
    const std::string_view base = p.colour(entry.on);
    const std::string& role = entry.role;
    if (role == "root") {
        style_root(w, p);
    } else if (role == "frame") {
        style_frame(w, base);
    } else if (role == "card") {
        style_card(w, p);
    } else if (role == "text") {
        style_label(w, base, p.ink);
    } else if (role == "muted") {
        style_label(w, base, p.muted);
    } else if (role == "status") {
        style_label(w, base, {});
    } else if (role == "entry") {
        style_entry(w, p);
    } else if (role == "primary") {
        style_button(w, p.accent, p.on_accent, p.accent, p.on_accent, p.on_accent, p.on_accent);
    } else if (role == "button") {
        style_button(w, p.field, p.ink, p.select, p.ink, p.muted, p.accent);
    } else if (role == "check") {
        style_check(w, base, p);
    } else if (role == "log") {
        style_log(w, p);
    } else if (role == "scroll") {
        style_scroll(w, p);
    } else if (role == "table") {
        style_table(w, p);
    } else if (role == "tree") {
        style_tree(w, p);
    } else if (role == "combo") {
        style_combo(w, p);
    } else if (role == "progress") {
        style_progress(w, p);
    }
}

}  // namespace

void apply_styling(const RoleRegistry& roles, const Palette& palette) {
    for (const RoleEntry& entry : roles) {
        if (entry.widget.isNull()) continue;
        try {
            style_entry_by_role(entry, palette);
        } catch (const std::out_of_range&) {
            // An `on` that names no palette colour: the entry cannot be
            // styled, like a widget that refuses its role's properties.
        }
    }
}

void style_menu(QMenu* menu, const Palette& p) {
    // A greyed item in muted, like every disabled text of the window: its
    // reason must stay readable (3:1 and more on field in both palettes).
    menu->setStyleSheet(QString::fromStdString(
        "QMenu { background: " + c(p.field) + "; color: " + c(p.ink) + "; border: 1px solid " + c(p.line) +
        "; padding: 4px 0; }\nQMenu::item { padding: 6px " + std::to_string(BUTTON_PAD_X) + "px 6px 28px; }\n"
        "QMenu::item:selected { background: " + c(p.select) + "; color: " + c(p.ink) + "; }\n"
        "QMenu::item:disabled { color: " + c(p.muted) + "; }"));
}

}  // namespace drisk::window
