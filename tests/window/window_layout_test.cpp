// The window as built: the role registry, the fields' first values, and the
// colours that the styling pass gives it.
#include "window_fixture.h"

#include <QCheckBox>
#include <QDialog>
#include <QTableWidget>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

namespace drisk::test {
namespace {

using window::DARK_PALETTE;
using window::LIGHT_PALETTE;
using window::Palette;

// Tests elsewhere in the suite reach widgets by their place in this list, such as the cards at 5,
// 14 and 31, so a widget added in the middle shifts every later index. Compare the roles, the
// member table and those uses together when the window gains or loses a widget.
TEST_F(WindowTest, RegistryHoldsEveryWidgetOnceInCreationOrder) {
    auto w = open(settings());
    // Each pair is a widget's role and the palette colour of the surface it sits on. An entry
    // takes "surface" even in the "Warnings…" dialog, whose labels and checks take "bg".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"root", "bg"},       {"frame", "bg"},      {"text", "bg"},       {"primary", "bg"},
        {"status", "bg"},  // top bar
        {"card", "surface"},  {"frame", "surface"}, {"text", "surface"},  {"muted", "surface"},
        {"frame", "surface"}, {"entry", "surface"}, {"button", "surface"}, {"button", "surface"},
        {"button", "surface"},  // folder
        {"card", "surface"},  {"frame", "surface"}, {"text", "surface"},  {"muted", "surface"},
        {"frame", "surface"}, {"muted", "surface"}, {"frame", "surface"}, {"entry", "surface"},
        {"button", "surface"}, {"button", "surface"}, {"muted", "surface"}, {"entry", "surface"},
        {"muted", "surface"}, {"entry", "surface"}, {"muted", "surface"}, {"text", "surface"},
        {"check", "surface"},  // connection
        {"card", "surface"},  {"frame", "surface"}, {"text", "surface"},  {"muted", "surface"},
        {"frame", "surface"}, {"log", "surface"},   {"scroll", "surface"},  // activity
        {"frame", "bg"},      {"muted", "bg"},      {"check", "bg"},      {"check", "bg"},
        {"check", "bg"},      {"button", "bg"},  // bottom bar
        {"root", "bg"},       {"muted", "bg"},      {"table", "bg"},      {"frame", "bg"},
        {"muted", "bg"},      {"button", "bg"},     {"button", "bg"},     {"button", "bg"},  // the "Phones…" dialog
        {"root", "bg"},       {"frame", "bg"},  // "Warnings…", then its six rows
        {"text", "bg"},       {"entry", "surface"}, {"muted", "bg"},
        {"text", "bg"},       {"entry", "surface"}, {"muted", "bg"},
        {"check", "bg"},      {"entry", "surface"}, {"muted", "bg"},
        {"text", "bg"},       {"entry", "surface"}, {"muted", "bg"},
        {"text", "bg"},       {"entry", "surface"}, {"muted", "bg"},
        {"check", "bg"},      {"entry", "surface"}, {"muted", "bg"},
        {"muted", "bg"},      {"frame", "bg"},      {"button", "bg"},     {"button", "bg"},
        {"button", "bg"},  // its button in the "Phones…" dialog
    };
    // Fatal on purpose: the loop below indexes the registry by position and would run past its end
    // if it were shorter than the table.
    ASSERT_EQ(w->roles.size(), 77u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(w->roles[i].role, expected[i].first) << "entry " << i;
        EXPECT_EQ(w->roles[i].on, expected[i].second) << "entry " << i;
    }

    // Roles repeat, for instance three buttons in a row at 11, 12 and 13, so the table above could
    // not notice two of them trading places. Comparing pointers pins each position to one
    // particular member.
    const std::vector<std::pair<std::size_t, QWidget*>> members = {
        {0, w->root},           {3, w->toggle_btn},    {4, w->status_lbl},       {10, w->dir_entry},
        {11, w->choose_btn},    {12, w->open_btn},     {13, w->phones_btn},      {21, w->code_entry},
        {22, w->copy_btn},      {23, w->new_code_btn}, {25, w->name_entry},      {27, w->port_entry},
        {29, w->addr_lbl},      {30, w->autostart_box}, {34, w->now_lbl},        {36, w->log_txt},
        {37, w->log_txt->verticalScrollBar()},          {40, w->theme_system_btn}, {41, w->theme_light_btn},
        {42, w->theme_dark_btn}, {43, w->login_btn},    {44, w->phones_dlg},      {45, w->phones_dir_lbl},
        {46, w->phones_tbl},    {48, w->phones_note_lbl}, {49, w->phones_browse_btn}, {50, w->phones_refresh_btn},
        {51, w->phones_close_btn}, {52, w->health_dlg},   {55, w->disk_days_entry}, {72, w->health_error_lbl},
        {74, w->health_save_btn}, {76, w->phones_settings_btn},
    };
    for (const auto& [i, widget] : members) EXPECT_EQ(w->roles[i].widget.data(), widget) << "entry " << i;

    // Use this only for positions that hold a QLabel: for any other widget the cast gives null and
    // the call on it would crash.
    auto text = [&](std::size_t i) { return qobject_cast<QLabel*>(w->roles[i].widget.data())->text(); };
    EXPECT_EQ(text(2), "Drisk Server");
    EXPECT_EQ(text(7), "Backup folder");
    EXPECT_EQ(text(16), "Connection");
    EXPECT_EQ(text(19), "Access code");
    EXPECT_EQ(text(24), "Server name");
    EXPECT_EQ(text(26), "Port");
    EXPECT_EQ(text(28), "This computer");
    EXPECT_EQ(text(33), "Activity");
    EXPECT_EQ(text(39), "Theme");
    EXPECT_EQ(w->choose_btn->text(), QString::fromUtf8("Choose\u2026"));
    EXPECT_EQ(w->phones_btn->text(), QString::fromUtf8("Phones\u2026"));
    EXPECT_EQ(w->phones_browse_btn->text(), "Browse\u2026");
    EXPECT_EQ(w->phones_refresh_btn->text(), "Refresh");
    EXPECT_EQ(w->phones_close_btn->text(), "Close");
    EXPECT_EQ(w->login_btn->text(), QString::fromUtf8("At login\u2026"));
    // The dialog is built with the window, which is why its widgets already have registry entries
    // while it is still hidden.
    EXPECT_FALSE(w->phones_dlg->isVisible()) << "the dialog waits to be asked for";
    EXPECT_EQ(w->now_lbl->text(), "Waiting for a phone.");
}

// The labels show phone-supplied names, paths and the server name: none of
// them may read its text as markup.
TEST_F(WindowTest, EveryLabelShowsPlainText) {
    auto w = open(settings());
    const auto labels = w->root->findChildren<QLabel*>();
    // Without a lower bound the loop would pass on an empty list and prove nothing.
    ASSERT_GE(labels.size(), 14);
    for (QLabel* l : labels) EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
}

TEST_F(WindowTest, FieldsStartFromTheSettings) {
    Settings cfg = settings("dark");
    // Replaces the free port with a string; the entry must show the same digits as it would for a
    // number. The server is not started here, so it does not matter whether port 5000 is taken.
    cfg["port"] = "5000";  // hand-edited as text
    cfg["autostart"] = false;
    auto w = open(cfg);
    EXPECT_EQ(w->root->windowTitle(), "Drisk Server");
    // The two tests of the smallest size resize to this same 620 by 600, so a new minimum has to
    // be carried over to them.
    EXPECT_EQ(w->root->minimumSize(), QSize(620, 600));
    EXPECT_EQ(w->dir_entry->text().toStdString(), cfg["backup_dir"].get<std::string>());
    EXPECT_EQ(w->code_entry->text().toStdString(), cfg["code"].get<std::string>());
    EXPECT_EQ(w->name_entry->text().toStdString(), cfg["name"].get<std::string>());
    EXPECT_EQ(w->port_entry->text(), "5000");
    EXPECT_FALSE(w->autostart_box->isChecked());
    EXPECT_TRUE(w->theme_dark_btn->isChecked());
    EXPECT_FALSE(w->theme_light_btn->isChecked());
    // The folder and the code are shown but cannot be typed over; the name, two lines down, can be
    // edited.
    EXPECT_TRUE(w->dir_entry->isReadOnly());
    EXPECT_TRUE(w->code_entry->isReadOnly());
    EXPECT_FALSE(w->name_entry->isReadOnly());
    EXPECT_TRUE(w->log_txt->isReadOnly());
    EXPECT_EQ(w->status_lbl->text(), QString::fromUtf8("\u25CF Stopped"));
    EXPECT_EQ(w->toggle_btn->text(), "Start server");
    EXPECT_FALSE(w->addr_lbl->text().isEmpty());
    // Holds because SetUp removed any earlier file: had opening the window saved its settings, the
    // file would exist now.
    EXPECT_FALSE(config_written()) << "building the window writes nothing";
}

TEST_F(WindowTest, UnknownThemeLeavesEveryRadioOffAndLooksLight) {
    auto w = open(settings("solarized"));
    // No button stands in for an unknown value, so the radios do not claim a choice that the
    // settings do not contain.
    for (auto* b : {w->theme_system_btn, w->theme_light_btn, w->theme_dark_btn}) EXPECT_FALSE(b->isChecked());
    // A point two pixels in from the corner shows the root's own background, clear of the widgets
    // laid out inside it.
    EXPECT_EQ(shot(w->root).pixelColor(2, 2), colour(LIGHT_PALETTE.bg));
}

// The colours that the pass gives a few roles, read from the rendered widgets.
void expect_styled(window::ServerWindowProbe& w, const Palette& p, int warn_at) {
    // Names the palette in each failure, since one test runs these checks three times with two
    // palettes.
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(shot(w.root).pixelColor(2, 2), colour(p.bg));

    const QImage button = shot(w.toggle_btn);
    // Near the corner there is only the button's fill; the label's colour is searched for in the
    // whole image because its glyphs have no fixed pixel.
    EXPECT_EQ(button.pixelColor(2, 2), colour(p.accent));
    EXPECT_TRUE(has_colour(button, colour(p.on_accent))) << "button text";

    // Registry positions of the folder, connection and activity cards.
    for (std::size_t card_index : {5u, 14u, 31u}) {
        const QImage card = shot(w.roles[card_index].widget);
        // Edges are sampled at their middle, away from the corners. Column 0 must be the outline
        // and column 1 already the surface, which makes the outline exactly one pixel wide on the
        // left.
        const int mid = card.height() / 2;
        EXPECT_EQ(card.pixelColor(0, mid), colour(p.line)) << "card " << card_index;
        EXPECT_EQ(card.pixelColor(card.width() - 1, mid), colour(p.line)) << "card " << card_index;
        EXPECT_EQ(card.pixelColor(card.width() / 2, 0), colour(p.line)) << "card " << card_index;
        EXPECT_EQ(card.pixelColor(1, mid), colour(p.surface)) << "card " << card_index;
    }

    // The position counts characters of the log's plain text, so `warn_at` is the start of the
    // message and 0 the start of the first line's time stamp.
    EXPECT_EQ(w.log_txt->colour_at(warn_at), colour(p.warn));
    EXPECT_EQ(w.log_txt->colour_at(0), colour(p.muted)) << "time stamp";
    // The checks above ask the log for its colours; this one and the next look at what is really
    // painted.
    EXPECT_TRUE(has_colour(shot(w.log_txt->viewport()), colour(p.warn)));
    EXPECT_EQ(shot(w.log_txt->viewport()).pixelColor(1, 1), colour(p.field));

    // Unfocused entries show their ring in `line` around `field`.
    const QImage entry = shot(w.name_entry);
    EXPECT_EQ(entry.pixelColor(0, entry.height() / 2), colour(p.line));
    EXPECT_EQ(entry.pixelColor(2, entry.height() / 2), colour(p.field));
    EXPECT_TRUE(has_colour(shot(w.status_lbl), colour(p.muted))) << "stopped status";
}

TEST_F(WindowTest, StylingPassColoursByRoleAndRecoloursLinesAlreadyShown) {
    auto w = open(settings("dark"));
    w->log("warn", "Refused 8.8.8.8: not a local network address.");
    // The line appears only once the event loop has run. Without this wait the search below could
    // return -1 and every colour check would look at a wrong position.
    ASSERT_TRUE(wait_for_log(*w, "Refused"));
    // Found once and used for all three checks: a theme change recolours the text but must not
    // alter it, so the position stays valid.
    const int warn_at = static_cast<int>(log_text(*w).indexOf("Refused"));
    expect_styled(*w, DARK_PALETTE, warn_at);

    // Nothing is logged after the switch, so the light colours can only come from recolouring the
    // line already there. Going back to dark then shows that the light colours do not stick
    // either.
    w->theme_light_btn->click();
    expect_styled(*w, LIGHT_PALETTE, warn_at);

    w->theme_dark_btn->click();
    expect_styled(*w, DARK_PALETTE, warn_at);
}

TEST_F(WindowTest, AtTheSmallestSizeOnlyTheLogGivesWay) {
    auto w = open(settings());
    w->log("info", "the newest line");
    ASSERT_TRUE(wait_for_log(*w, "the newest line"));
    w->root->resize(620, 600);
    // The layout settles over a few passes of the event loop (the card notes
    // give way first); a slow build needs more of them than a fast one.
    const auto settled = [&] {
        // Settled means that each visible widget of the main window lies wholly inside it. Hidden
        // widgets and those of the dialogs are passed over, as their geometry says nothing about
        // this layout.
        for (const auto& r : w->roles) {
            QWidget* widget = r.widget;
            if (widget->window() != w->root || !widget->isVisibleTo(w->root)) continue;
            // mapTo turns the widget's own rectangle into root coordinates. A widget 30 pixels
            // high placed at y = 590 would end at row 619, outside the root's rows 0 to 599.
            if (!w->root->rect().contains(widget->rect().translated(widget->mapTo(w->root, QPoint(0, 0))))) return false;
        }
        return true;
    };
    // Not fatal, so that after a timeout the loop below still runs and names each widget that is
    // squeezed or outside.
    EXPECT_TRUE(QTest::qWaitFor(settled, 5000)) << "some widget stays outside the window";
    for (std::size_t i = 0; i < w->roles.size(); ++i) {
        QWidget* widget = w->roles[i].widget;
        if (widget->window() != w->root) continue;  // the "Phones…" dialog is a window of its own
        if (!widget->isVisibleTo(w->root)) continue;  // a card's note that gave way keeps its old place
        // Entries and buttons, check and radio ones included, must keep the height they ask for.
        // The log is deliberately not in this condition, because it is the part allowed to shrink.
        if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QPushButton*>(widget) ||
            qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_GE(widget->height(), widget->sizeHint().height()) << "entry " << i << " squeezed";
        }
        const QRect inside = widget->rect().translated(widget->mapTo(w->root, QPoint(0, 0)));
        EXPECT_TRUE(w->root->rect().contains(inside)) << "entry " << i << " outside the window";
    }
    // The rectangle is compared with the viewport, so a line that exists in the document but is
    // scrolled out of view, or half cut off, fails.
    const QRectF shown = w->log_txt->newest_line_rect();
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), w->log_txt->viewport()->height()) << "the newest line is in view";
}

TEST_F(WindowTest, WindowIconComesFromTheSvg) {
    // Qt reads SVG through an optional plugin, so a machine without it skips the test rather than
    // failing it.
    if (!QImageReader::supportedImageFormats().contains("svg")) GTEST_SKIP() << "Qt's SVG plugin is not installed";
    auto w = open(settings());
    const QImage icon = w->root->windowIcon().pixmap(64, 64).toImage();
    // A null image has no pixels to read, so the test stops here if the icon could not be
    // rendered.
    ASSERT_FALSE(icon.isNull());
    // One point near the left edge at half height is enough to tell that the drawing was rendered
    // in its own colour.
    EXPECT_EQ(icon.pixelColor(10, 32), colour("#0F7B6C"));
}

}  // namespace
}  // namespace drisk::test
