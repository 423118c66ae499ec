// What the window shows beyond its own widgets' colours: message boxes and
// tooltips in the window's palette, check and radio indicators that stand
// out from their surface, locked fields that say why, and card notes that
// wrap cleanly at every width.
#include "window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextLayout>

#include "window/elided_label.h"
#include "window/log_view.h"

#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace drisk::test {
namespace {

using window::DARK_PALETTE;
using window::LIGHT_PALETTE;
using window::Palette;

const Palette& palette_named(const std::string& name) { return name == "dark" ? DARK_PALETTE : LIGHT_PALETTE; }

// The colour that covers most of the image.
QColor dominant_colour(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb best = 0;
    int most = -1;
    for (const auto& [rgb, n] : counts) {
        if (n > most) best = rgb, most = n;
    }
    return QColor(best);
}

struct BoxSeen {
    bool shown = false;
    QImage image;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    bool has_icon = false;
    std::vector<QImage> buttons;  // each button as drawn
    bool button_icons = false;
};

// Runs `trigger`, which should open a modal message box; once the box is
// up, grabs it and presses `answer`. Bounded: after about 5 s of looking,
// any box still open is closed.
BoxSeen answer_box(const std::function<void()>& trigger, QMessageBox::StandardButton answer) {
    BoxSeen seen;
    QTimer look;
    look.setInterval(20);
    int tries = 0;
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && box->isVisible()) {
            look.stop();
            seen.shown = true;
            seen.image = shot(box);
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.format = box->textFormat();
            seen.has_icon = box->icon() != QMessageBox::NoIcon || !box->iconPixmap().isNull();
            for (QAbstractButton* b : box->buttons()) {
                seen.buttons.push_back(shot(b));
                seen.button_icons = seen.button_icons || !b->icon().isNull();
            }
            box->button(answer)->click();
        } else if (++tries > 250) {
            look.stop();
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* stray = qobject_cast<QMessageBox*>(w)) stray->reject();
            }
        }
    });
    look.start();
    trigger();
    look.stop();
    return seen;
}

class MessageBoxes : public WindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MessageBoxes, TakeTheWindowsPalette) {
    const Palette& p = palette_named(GetParam());
    auto w = open(settings(GetParam()));
    window::Dialogs::record_errors(false);

    type_into(w->port_entry, "80");
    const BoxSeen error = answer_box([&] { w->toggle_btn->click(); }, QMessageBox::Ok);
    ASSERT_TRUE(error.shown);
    EXPECT_EQ(error.title, "Drisk Server");
    EXPECT_EQ(error.text, "Port must be a number from 1024 to 65535.");
    EXPECT_EQ(error.format, Qt::PlainText);
    EXPECT_EQ(dominant_colour(error.image), colour(p.bg));
    EXPECT_TRUE(has_colour(error.image, colour(p.ink))) << "its text";
    EXPECT_FALSE(w->server);

    const QString code = w->code_entry->text();
    const BoxSeen question = answer_box([&] { w->new_code_btn->click(); }, QMessageBox::No);
    ASSERT_TRUE(question.shown);
    EXPECT_EQ(question.text,
              "Make a new access code? Phones using the old code will need the new one before their next backup.");
    EXPECT_EQ(dominant_colour(question.image), colour(p.bg));
    EXPECT_TRUE(has_colour(question.image, colour(p.ink))) << "its text";
    EXPECT_EQ(w->code_entry->text(), code) << "answered no";

    // The window's own flat buttons, without the desktop style's bevels and
    // icons, and no icon beside the text.
    for (const BoxSeen* box : {&error, &question}) {
        SCOPED_TRACE(box->text.toStdString());
        EXPECT_FALSE(box->has_icon);
        EXPECT_FALSE(box->button_icons);
        ASSERT_FALSE(box->buttons.empty());
        for (const QImage& b : box->buttons) {
            EXPECT_EQ(dominant_colour(b), colour(p.field)) << "a plain button";
            EXPECT_TRUE(has_colour(b, colour(p.ink))) << "its label";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, MessageBoxes, ::testing::Values("dark", "light"),
                         [](const auto& param_info) { return std::string(param_info.param); });

struct Indicator {
    const char* theme;
    const char* which;  // "radio": an unselected theme button; "check": the unticked autostart box
};

void PrintTo(const Indicator& i, std::ostream* os) { *os << i.theme << "_" << i.which; }

class Indicators : public WindowTest, public ::testing::WithParamInterface<Indicator> {};

// An unselected radio button or an unticked box must still show where it
// is: its outline stands out from the surface by at least 3:1, the least
// that the accessibility guidelines ask of a control's parts.
TEST_P(Indicators, StandOutFromTheirSurfaceWhenOff) {
    const Indicator& c = GetParam();
    const Palette& p = palette_named(c.theme);
    Settings cfg = settings(c.theme);
    auto w = open(cfg);
    const bool radio = std::string(c.which) == "radio";
    QAbstractButton* button = radio ? static_cast<QAbstractButton*>(w->theme_system_btn) : w->autostart_box;
    ASSERT_FALSE(button->isChecked());
    const QColor surface = colour(radio ? p.bg : p.surface);

    QStyleOptionButton option;
    option.initFrom(button);
    const QRect area = button->style()->subElementRect(
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, button);
    ASSERT_FALSE(area.isEmpty());
    EXPECT_GE(best_contrast(shot(button).copy(area), surface), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Buttons, Indicators,
                         ::testing::Values(Indicator{"dark", "radio"}, Indicator{"dark", "check"},
                                           Indicator{"light", "radio"}, Indicator{"light", "check"}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.theme) + "_" + param_info.param.which;
                         });

// Shows the widget's tooltip as the pointer resting on it would.
QString tooltip_shown(QWidget* widget) {
    // A tip still fading out from an earlier widget would answer instead.
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000)) return QStringLiteral("(stuck tooltip)");
    const QPoint centre = widget->rect().center();
    QHelpEvent help(QEvent::ToolTip, centre, widget->mapToGlobal(centre));
    QApplication::sendEvent(widget, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST_F(WindowTest, LockedFieldsSayWhyWhileTheServerRuns) {
    auto w = open(settings("dark"));
    const std::vector<std::pair<QWidget*, QString>> locked = {
        {w->name_entry, "The server is running: stop it to change its name."},
        {w->port_entry, "The server is running: stop it to change its port."},
        {w->choose_btn, "The server is running: stop it to choose another folder."},
    };
    for (const auto& [widget, tip] : locked) EXPECT_EQ(tooltip_shown(widget), "") << tip.toStdString();

    w->toggle_btn->click();
    ASSERT_TRUE(w->server && w->server->running());
    for (const auto& [widget, tip] : locked) {
        SCOPED_TRACE(tip.toStdString());
        EXPECT_FALSE(widget->isEnabled());
        EXPECT_EQ(tooltip_shown(widget), tip);
        QWidget* label = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == "qtooltip_label" && top->isVisible()) label = top;
        }
        ASSERT_NE(label, nullptr);
        const QImage tip_image = shot(label);
        EXPECT_EQ(dominant_colour(tip_image), colour(DARK_PALETTE.surface)) << "in the window's palette";
        EXPECT_TRUE(has_colour(tip_image, colour(DARK_PALETTE.ink)));
    }

    w->toggle_btn->click();
    ASSERT_FALSE(w->server);
    for (const auto& [widget, tip] : locked) EXPECT_EQ(tooltip_shown(widget), "") << tip.toStdString();
}

// The lines that a word-wrapped plain-text label draws at its width, laid
// out as Qt lays out such a label.
QStringList drawn_lines(const QLabel* label) {
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (int n = 0; n < 50; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(label->contentsRect().width());
        lines << label->text().mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

// The text as the reader sees it: what keeps words together is invisible.
QString as_read(QString text) {
    text.replace(QChar(0x00A0), QLatin1Char(' '));
    text.remove(QChar(0x2060));
    return text;
}

TEST_F(WindowTest, CardNotesWrapWithoutStrayDotsSplitNamesOrLoneWords) {
    auto w = open(settings());
    const std::map<std::size_t, QString> notes = {
        {8, "Each phone gets its own folder here. When a phone sends a changed file, the older copy moves to "
            ".previous-versions. Nothing is ever deleted by a phone."},
        {17, "Enter the access code in the app once. Phones can only send files; they cannot see or download "
             "anything stored here."},
    };
    for (const auto& [index, text] : notes) {
        auto* note = qobject_cast<QLabel*>(w->roles[index].widget.data());
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(as_read(note->text()), text);
        const QFontMetrics metrics(note->font());
        EXPECT_EQ(metrics.horizontalAdvance(note->text()), metrics.horizontalAdvance(as_read(note->text())))
            << "nothing visible is added";
    }

    std::set<int> widths;
    for (int width = 620; width <= 1000; width += 4) {
        w->root->resize(width, 720);
        QCoreApplication::processEvents();
        w->root->layout()->activate();
        for (const auto& [index, text] : notes) {
            auto* note = qobject_cast<QLabel*>(w->roles[index].widget.data());
            widths.insert(note->contentsRect().width());
            const QStringList lines = drawn_lines(note);
            ASSERT_FALSE(lines.isEmpty());
            for (const QString& drawn : lines) {
                const QString line = as_read(drawn).trimmed();
                SCOPED_TRACE("window " + std::to_string(width) + " px: \"" + line.toStdString() + "\"");
                EXPECT_FALSE(line.startsWith(QLatin1Char('.'))) << "a line starts with a dotted name";
                EXPECT_FALSE(line.endsWith(QLatin1Char('-'))) << "a name split at its hyphen";
                EXPECT_GE(line.split(QLatin1Char(' '), Qt::SkipEmptyParts).size(), 2) << "a lone word";
            }
        }
    }
    EXPECT_GE(widths.size(), 10U) << "the notes were laid out at many widths";
}

// A now line longer than the card ends in "…" inside the card, the window
// keeps its width, and the pointer resting on it shows the whole line, as
// text even when a phone's file name looks like markup.
TEST_F(WindowTest, LongNowLineIsElidedWithTheWholeLineInItsTooltip) {
    auto w = open(settings("dark"));
    w->root->resize(620, 600);
    const QString name = QStringLiteral("<b>Pixel</b>/DCIM/") + QString(200, QLatin1Char('x')) + QStringLiteral(".jpg");
    w->log("file", "+ " + name.toStdString());
    ASSERT_TRUE(wait_for_log(*w, name));
    QTest::qWait(50);
    const QString whole = QStringLiteral("Receiving ") + name;
    EXPECT_EQ(w->now_lbl->text(), whole);
    EXPECT_EQ(w->root->width(), 620) << "the window did not grow";
    const QRect label = w->now_lbl->rect().translated(w->now_lbl->mapTo(w->root, QPoint(0, 0)));
    const QWidget* card = w->now_lbl->parentWidget()->parentWidget();
    EXPECT_TRUE(card->geometry().contains(label)) << "inside the card";
    auto* elided = dynamic_cast<window::ElidedLabel*>(w->now_lbl);
    ASSERT_NE(elided, nullptr);
    EXPECT_TRUE(elided->shown_text().endsWith(QChar(0x2026)));
    EXPECT_LE(w->now_lbl->fontMetrics().horizontalAdvance(elided->shown_text()), w->now_lbl->contentsRect().width());
    EXPECT_EQ(QTextDocumentFragment::fromHtml(tooltip_shown(w->now_lbl)).toPlainText(), whole);

    w->log("ok", "Short.");
    ASSERT_TRUE(wait_for_log(*w, "Short."));
    EXPECT_EQ(elided->shown_text(), "Short.");
    EXPECT_EQ(tooltip_shown(w->now_lbl), "") << "nothing to add when it shows whole";
}

// The slider must be found at a glance: against its trough at least 3:1,
// the least that the accessibility guidelines ask of a control's parts.
TEST_P(MessageBoxes, ScrollBarSliderStandsOutFromItsTrough) {
    const Palette& p = palette_named(GetParam());
    auto w = open(settings(GetParam()));
    for (int i = 0; i < 80; ++i) w->log("info", "line " + std::to_string(i));
    ASSERT_TRUE(wait_for_log(*w, "line 79"));
    QScrollBar* bar = w->log_txt->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect slider = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    ASSERT_FALSE(slider.isEmpty());
    const QImage image = shot(bar);
    const QColor handle = image.pixelColor(slider.center());
    const QColor trough = image.pixelColor(bar->width() / 2, bar->height() - 3);
    EXPECT_EQ(trough, colour(p.field));
    EXPECT_GE(contrast(handle, trough), 3.0) << handle.name().toStdString() << " on " << trough.name().toStdString();
}

// Tab onto a button shows where Space would act: a ring that stands out
// from the button by 3:1 at least, and none while it has no focus.
TEST_F(WindowTest, TabOntoAButtonShowsAFocusRing) {
    auto w = open(settings("light"));
    w->root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->root));
    const QImage before = shot(w->copy_btn);
    const QPoint edge(1, w->copy_btn->height() / 2);  // inside the ring, left of the text
    EXPECT_EQ(before.pixelColor(edge), colour(LIGHT_PALETTE.field)) << "no ring without focus";
    w->code_entry->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(w->code_entry, Qt::Key_Tab);
    ASSERT_TRUE(w->copy_btn->hasFocus()) << "Tab from the code goes to Copy";
    const QImage focused = shot(w->copy_btn);
    EXPECT_EQ(focused.size(), before.size()) << "the ring takes no room of its own";
    EXPECT_GE(contrast(focused.pixelColor(edge), colour(LIGHT_PALETTE.field)), 3.0);
    // A click on a button leaves no ring behind.
    window::Dialogs::set_next_yes_no(false);
    QTest::mouseClick(w->new_code_btn, Qt::LeftButton);
    EXPECT_FALSE(w->new_code_btn->hasFocus());
}

// At the smallest window the log still shows three whole lines at its end,
// with the cards' notes making way (their text then in the titles'
// tooltips); at the first size they are all there again.
TEST_F(WindowTest, AtTheSmallestSizeTheLogShowsThreeWholeLines) {
    auto w = open(settings());
    w->root->show();
    const auto whole_lines = [&] {
        int whole = 0;
        const int bottom = w->log_txt->viewport()->height() - 8;  // within the margin of the text
        for (QTextBlock b = w->log_txt->document()->begin(); b.isValid(); b = b.next()) {
            const QRect r = w->log_txt->cursorRect(QTextCursor(b));
            if (r.top() >= 0 && r.bottom() <= bottom) ++whole;
        }
        return whole;
    };
    const auto notes = [&] {
        std::vector<QLabel*> out;
        for (QLabel* l : w->root->findChildren<QLabel*>()) {
            if (l->text().startsWith("Each phone gets") || l->text().startsWith("Enter the access code")) out.push_back(l);
        }
        return out;
    };
    ASSERT_EQ(notes().size(), 2u);
    w->root->resize(620, 600);
    for (int i = 0; i < 10; ++i) w->log("info", "line " + std::to_string(i));
    ASSERT_TRUE(wait_for_log(*w, "line 9"));
    QTest::qWait(50);
    EXPECT_GE(whole_lines(), 3);
    EXPECT_TRUE(w->log_txt->at_end());
    const QLabel* bottom_bar_label = nullptr;
    for (QLabel* l : w->root->findChildren<QLabel*>()) {
        if (l->text() == "Theme") bottom_bar_label = l;
    }
    ASSERT_NE(bottom_bar_label, nullptr);
    EXPECT_LE(bottom_bar_label->mapTo(w->root, QPoint(0, bottom_bar_label->height())).y(), 600) << "nothing cut off";
    for (QLabel* n : notes()) {
        if (n->isVisible()) continue;
        bool in_a_tip = false;
        for (QLabel* l : w->root->findChildren<QLabel*>()) in_a_tip = in_a_tip || l->toolTip() == n->text();
        EXPECT_TRUE(in_a_tip) << n->text().toStdString();
    }

    w->root->resize(760, 720);
    QTest::qWait(50);
    for (QLabel* n : notes()) EXPECT_TRUE(n->isVisible()) << n->text().toStdString();
    EXPECT_GE(whole_lines(), 3);
}

// A message longer than the view goes on under the message, not under the
// time stamp, and so do the further lines of a message with line breaks of
// its own: the stamps stand alone in their column.
TEST_F(WindowTest, WrappedLogLinesHangUnderTheMessage) {
    auto w = open(settings());
    w->root->resize(620, 600);
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    w->log("info", words);
    w->log("warn", "first line\nsecond line");
    ASSERT_TRUE(wait_for_log(*w, "second line"));
    QTest::qWait(50);
    const QTextBlock wrapped = w->log_txt->document()->firstBlock();
    const QTextLayout* layout = wrapped.layout();
    ASSERT_GE(layout->lineCount(), 2) << "the message wraps";
    const int stamp = 10;  // "HH:MM:SS  "
    const qreal message_x = layout->lineAt(0).cursorToX(stamp);
    EXPECT_GT(message_x, layout->lineAt(0).x() + 1);
    for (int i = 1; i < layout->lineCount(); ++i) EXPECT_NEAR(layout->lineAt(i).x(), message_x, 1.0) << "line " << i;
    const QTextBlock second = w->log_txt->document()->lastBlock();
    ASSERT_EQ(second.text(), "second line");
    EXPECT_NEAR(second.layout()->lineAt(0).x(), message_x, 1.0);
    EXPECT_EQ(w->log_txt->line_count(), 3) << "wrapping adds no lines";
}

// The log cannot be typed into: a click in it selects, but shows no caret.
// A caret is a column of ink as tall as a line; no glyph stroke is.
int tallest_column(const QImage& image, const QColor& background) {
    int tallest = 0;
    for (int x = 0; x < image.width(); ++x) {
        int run = 0;
        for (int y = 0; y < image.height(); ++y) {
            run = image.pixelColor(x, y) != background ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
    }
    return tallest;
}

TEST_F(WindowTest, ClickInTheLogShowsNoCaret) {
    auto w = open(settings("light"));
    w->root->activateWindow();
    w->log("ok", "Listening.");
    ASSERT_TRUE(wait_for_log(*w, "Listening."));
    QWidget* viewport = w->log_txt->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(viewport->width() - 20, 12));
    ASSERT_TRUE(w->log_txt->hasFocus());
    const int line = QFontMetrics(w->log_txt->font()).height();
    // The caret blinks: look twice, half a blink apart.
    int tallest = 0;
    for (int look = 0; look < 2; ++look) {
        tallest = std::max(tallest, tallest_column(shot(viewport), colour(LIGHT_PALETTE.field)));
        QTest::qWait(QApplication::cursorFlashTime() / 2 + 50);
    }
    EXPECT_LT(tallest, line) << "a caret-high column";
}

}  // namespace
}  // namespace drisk::test
