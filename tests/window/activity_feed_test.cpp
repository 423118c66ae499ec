// The activity feed: lines with time stamps and tag colours, the now line,
// the 3000-line cap, following the end, and theme events.
#include "window_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>

namespace drisk::test {
namespace {

using window::DARK_PALETTE;
using window::LIGHT_PALETTE;
using window::LogEvent;
using window::MAX_LOG_LINES;
using window::ThemeEvent;

// Posts the events without letting a poll cycle run in between, so that
// they are shown together by one cycle.
void post(window::ServerWindowProbe& w, const std::vector<LogEvent>& lines) {
    for (const auto& l : lines) w.events->push(l);
}

// Blocks count from 0, and a message with a line break of its own takes two of them, so n is a
// line of the document, not a message.
QString line(const window::ServerWindowProbe& w, int n) { return w.log_txt->document()->findBlockByNumber(n).text(); }

// One poll cycle's worth of events and the now line expected after it. Each message must be a
// single line, because the test waits for as many lines as there are events and compares line i
// with event i.
struct NowCase {
    const char* name;
    std::vector<LogEvent> events;
    const char* now;  // nullptr: the now line keeps its text
};

// GoogleTest finds this by the type's namespace and prints the case by its name in failure output.
void PrintTo(const NowCase& c, std::ostream* os) { *os << c.name; }

class NowLine : public WindowTest, public ::testing::WithParamInterface<NowCase> {};

TEST_P(NowLine, ShowsTheLastQualifyingLineOfTheCycle) {
    auto w = open(settings());
    post(*w, GetParam().events);
    // The full count is reached only once the whole batch is in the log. The now line is read
    // straight after, with no wait of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->log_txt->line_count() == int(GetParam().events.size()); }, 10000));
    // A null expectation means the text of a freshly opened window must still be there.
    EXPECT_EQ(w->now_lbl->text(), GetParam().now != nullptr ? GetParam().now : "Waiting for a phone.");
    for (int i = 0; i < int(GetParam().events.size()); ++i) {
        // The pattern takes off the time and its two spaces: "12:34:56  Server stopped." captures
        // "Server stopped.". The log keeps the "+ " or "~ " of a file message, which the now line
        // replaces by "Receiving ".
        EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d  (.*)$")
                        .match(line(*w, i))
                        .captured(1) == QString::fromStdString(GetParam().events[std::size_t(i)].message))
            << line(*w, i).toStdString();
    }
}

// The two cases with several events fix the order rule: a later info line does not displace the
// file before it, while a later bad line does. The lambda turns each name into part of a test
// name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NowLine,
    ::testing::Values(
        NowCase{"new_file", {{"file", "+ phone/DCIM/a.jpg"}}, "Receiving phone/DCIM/a.jpg"},
        NowCase{"changed_file", {{"file", "~ phone/DCIM/a.jpg"}}, "Receiving phone/DCIM/a.jpg"},
        NowCase{"info_keeps_it", {{"info", "Server stopped."}}, nullptr},
        NowCase{"unknown_kind_keeps_it", {{"debug", "x"}}, nullptr},
        NowCase{"warn", {{"warn", "Pixel: wrong access code."}}, "Pixel: wrong access code."},
        NowCase{"ok_file_info_in_one_cycle",
                {{"ok", "Listening on port 1."}, {"file", "+ Pixel/b.png"}, {"info", "Pixel connected."}},
                "Receiving Pixel/b.png"},
        NowCase{"bad_after_file", {{"file", "+ Pixel/b.png"}, {"bad", "Pixel: connection failed."}},
                "Pixel: connection failed."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A message that carries markup. It must be one line and ask for pure red somewhere, since the
// test waits for one log line and then looks for red pixels.
struct Markup {
    const char* name;
    LogEvent event;
    const char* now;  // the now line, exactly
};

void PrintTo(const Markup& m, std::ostream* os) { *os << m.name; }

class MarkupFromPhones : public WindowTest, public ::testing::WithParamInterface<Markup> {};

// Phones choose the file and device names in log lines; the window shows
// them as the text they are.
TEST_P(MarkupFromPhones, ShowsLiterallyInTheNowLine) {
    const Markup& m = GetParam();
    auto w = open(settings());
    post(*w, {m.event});
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->log_txt->line_count() == 1; }, 10000));
    // A label's text() gives back what was set, however it is drawn, so this alone would not
    // notice rendered markup. The size and pixel checks below do.
    EXPECT_EQ(w->now_lbl->text(), QString::fromUtf8(m.now));
    // As markup, the text would be drawn red, large, on lines of its own,
    // and without its tags.
    const QFontMetrics metrics(w->now_lbl->font());
    EXPECT_LT(w->now_lbl->sizeHint().height(), 2 * metrics.lineSpacing());
    // The tags count towards the width here. Drawn as markup they would vanish and the label could
    // be narrower than its plain text.
    EXPECT_GE(w->now_lbl->sizeHint().width(), metrics.horizontalAdvance(w->now_lbl->text()));
    EXPECT_FALSE(has_colour(shot(w->now_lbl), QColor(255, 0, 0)));
    EXPECT_TRUE(log_text(*w).endsWith(QString::fromStdString(m.event.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MarkupFromPhones,
    ::testing::Values(
        Markup{"file_name_heading",
               {"file", "+ <h1 style=\"color:red\">Server stopped</h1>.jpg"},
               "Receiving <h1 style=\"color:red\">Server stopped</h1>.jpg"},
        Markup{"changed_file_in_a_marked_up_folder",
               {"file", "~ Pixel/<b><font color=\"#FF0000\" size=\"7\">big</font></b>/a.jpg"},
               "Receiving Pixel/<b><font color=\"#FF0000\" size=\"7\">big</font></b>/a.jpg"},
        Markup{"device_name_in_a_warning",
               {"warn", "<p style=\"color:red\">Pixel</p><hr>: wrong access code."},
               "<p style=\"color:red\">Pixel</p><hr>: wrong access code."},
        Markup{"image_in_a_failure", {"bad", "<img src=\"/etc/x.png\"> <u style=\"color:red\">Tablet</u>: failed."},
               "<img src=\"/etc/x.png\"> <u style=\"color:red\">Tablet</u>: failed."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WindowTest, EachKindShowsInItsTagColour) {
    auto w = open(settings("dark"));
    post(*w, {{"info", "plain"}, {"ok", "good"}, {"warn", "careful"}, {"bad", "broken"}, {"file", "+ f/x"},
              {"other", "odd"}});
    // "odd" is posted last, so once it shows, the other five lines are there too.
    ASSERT_TRUE(wait_for_log(*w, "odd"));
    const QString text = log_text(*w);
    // Looks up the colour at the first place the message occurs, so each message must be a text
    // found nowhere else in the log.
    auto colour_of = [&](const char* message) { return w->log_txt->colour_at(int(text.indexOf(message))); };
    EXPECT_EQ(colour_of("plain"), colour(DARK_PALETTE.ink));
    EXPECT_EQ(colour_of("good"), colour(DARK_PALETTE.ok));
    EXPECT_EQ(colour_of("careful"), colour(DARK_PALETTE.warn));
    EXPECT_EQ(colour_of("broken"), colour(DARK_PALETTE.bad));
    EXPECT_EQ(colour_of("+ f/x"), colour(DARK_PALETTE.muted));
    // The kind "other" has no colour of its own and falls back to ink, as info does.
    EXPECT_EQ(colour_of("odd"), colour(DARK_PALETTE.ink));
    // Position 0 is the first line's time stamp. It is muted although that line's message is in
    // ink, so stamp and message are coloured separately.
    EXPECT_EQ(w->log_txt->tag_at(0), "time");
    EXPECT_EQ(w->log_txt->colour_at(0), colour(DARK_PALETTE.muted));
}

struct Cap {
    const char* name;
    bool two_line_first;  // the very first message has a line break of its own
    int before;           // single-line messages shown first, in their own cycle
    int added;            // single-line messages added in the next cycle
    const char* first;    // how the first remaining line ends
};

void PrintTo(const Cap& c, std::ostream* os) { *os << c.name; }

class LineCap : public WindowTest, public ::testing::WithParamInterface<Cap> {};

TEST_P(LineCap, KeepsExactlyTheNewestLines) {
    const Cap& c = GetParam();
    auto w = open(settings());
    // Numbering runs on from the first batch into the second, so the number in a remaining line
    // tells how many were dropped before it.
    auto message = [](int i) { return LogEvent{"info", "line " + std::to_string(i)}; };

    std::vector<LogEvent> first;
    if (c.two_line_first) first.push_back({"info", "head\ntail"});
    for (int i = 0; i < c.before; ++i) first.push_back(message(i));
    post(*w, first);
    // Keeps the two batches in separate cycles; otherwise a case meant to overflow an already
    // filled log would become one big burst. With nothing in the first batch there is nothing to
    // wait for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_text(*w).size() > 0 || first.empty(); }, 10000));

    std::vector<LogEvent> second;
    for (int i = c.before; i < c.before + c.added; ++i) second.push_back(message(i));
    post(*w, second);
    // Needs at least one added message, as the number must belong to the second batch for the wait
    // to mean anything.
    const QString last = QStringLiteral("  line %1").arg(c.before + c.added - 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_text(*w).endsWith(last); }, 10000));

    // The cap counts lines of text, not messages, so "head\ntail" adds 2.
    const int total = c.before + c.added + (c.two_line_first ? 2 : 0);
    EXPECT_EQ(w->log_txt->line_count(), std::min(MAX_LOG_LINES, total));
    EXPECT_TRUE(line(*w, 0).endsWith(QString::fromUtf8(c.first))) << line(*w, 0).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineCap,
    ::testing::Values(Cap{"exactly_full_keeps_all", false, 2999, 1, "  line 0"},
                      Cap{"one_over_drops_the_oldest", false, 3000, 1, "  line 1"},
                      Cap{"fifty_over_drops_fifty", false, 3000, 50, "  line 50"},
                      Cap{"one_big_burst", false, 0, 3001, "  line 1"},
                      Cap{"two_line_message_fills_two_places", true, 2997, 1, "  head"},
                      Cap{"cut_leaves_the_tail_of_a_message", true, 2998, 1, "tail"},
                      Cap{"cut_takes_the_whole_message", true, 2998, 2, "  line 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WindowTest, FollowsTheEndOnlyWhileTheUserLooksAtIt) {
    auto w = open(settings());
    // Posts 100 numbered lines and returns whether the last of them appeared in time.
    auto batch = [&](int from) {
        std::vector<LogEvent> lines;
        for (int i = from; i < from + 100; ++i) lines.push_back({"info", "line " + std::to_string(i)});
        post(*w, lines);
        const QString last = QStringLiteral("  line %1").arg(from + 99);
        return QTest::qWaitFor([&] { return log_text(*w).endsWith(last); }, 10000);
    };
    QScrollBar* bar = w->log_txt->verticalScrollBar();

    // Checks the newest line's place in the viewport itself, apart from what the scroll bar's
    // numbers say.
    auto newest_in_view = [&] {
        const QRectF r = w->log_txt->newest_line_rect();
        return r.top() >= 0 && r.bottom() <= w->log_txt->viewport()->height();
    };
    ASSERT_TRUE(batch(0));
    // In a log that fits its view the maximum is 0, and then the top and the end are the same
    // position and the checks below could not tell them apart.
    ASSERT_GT(bar->maximum(), 0) << "the log must be longer than the view";
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(newest_in_view());

    bar->setValue(0);  // the user scrolls up
    ASSERT_TRUE(batch(100));
    // The maximum has grown by now, yet the position must stay exactly where the user left it.
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(newest_in_view());

    bar->setValue(bar->maximum());  // and back to the end
    ASSERT_TRUE(batch(200));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(newest_in_view());
}

TEST_F(WindowTest, ThemeEventEqualToTheLastSampleChangesNothing) {
    auto w = open(settings("system"));
    // The desktop's theme depends on where the test runs, so both palettes are derived from the
    // sample taken at opening.
    const bool sampled = w->system_dark;
    const window::Palette& now = sampled ? DARK_PALETTE : LIGHT_PALETTE;
    const window::Palette& other = sampled ? LIGHT_PALETTE : DARK_PALETTE;
    EXPECT_EQ(shot(w->toggle_btn).pixelColor(2, 2), colour(now.accent));

    // A restyle would replace this sheet; an ignored event leaves it.
    w->toggle_btn->setStyleSheet("QPushButton { background: #123456; }");
    w->events->push(ThemeEvent{sampled});
    // An ignored event leaves nothing to wait for, so a poll cycle is let through before checking
    // that nothing changed.
    let_poll_run();
    EXPECT_EQ(w->system_dark, sampled);
    EXPECT_EQ(shot(w->toggle_btn).pixelColor(2, 2), colour("#123456"));

    // The opposite sample does restyle, which replaces the marker sheet and brings the other
    // palette's accent.
    w->events->push(ThemeEvent{!sampled});
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->system_dark != sampled; }, 10000));
    EXPECT_EQ(shot(w->toggle_btn).pixelColor(2, 2), colour(other.accent));
}

TEST_F(WindowTest, DesktopChangeUnderAFixedThemeIsNotedForLater) {
    auto w = open(settings("light"));
    w->events->push(ThemeEvent{!w->system_dark});
    // The last event decides, so the noted sample ends as dark whatever it was at the start.
    w->events->push(ThemeEvent{true});
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->system_dark; }, 10000));
    EXPECT_EQ(shot(w->root).pixelColor(2, 2), colour(LIGHT_PALETTE.bg)) << "no restyle under \"light\"";

    w->theme_system_btn->click();
    EXPECT_EQ(shot(w->root).pixelColor(2, 2), colour(DARK_PALETTE.bg)) << "the noted sample is used at once";
}

TEST_F(WindowTest, LogSinkIsSafeFromManyThreads) {
    auto w = open(settings());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the thread runs; w is shared and outlives
        // the threads, which are joined below.
        threads.emplace_back([&w, t] {
            for (int i = 0; i < 250; ++i) w->log("info", "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    // The window's thread blocks here without handling events, so log() must return without
    // waiting for that thread.
    for (auto& t : threads) t.join();
    // 4 threads times 250 lines is 1000, well under the cap, so a lost or doubled line would show
    // in the count. The order between threads is left open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->log_txt->line_count() == 1000; }, 10000));
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(log_text(*w).contains(QStringLiteral("thread %1 line 249").arg(t)));
}

}  // namespace
}  // namespace drisk::test
