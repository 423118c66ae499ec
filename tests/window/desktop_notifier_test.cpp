// The text of a backup's notification for names that phones choose: the
// name only in the summary, which notification services show as plain text,
// with controls and direction overrides shown as escapes; the body, which
// some services read as markup, holds nothing from the phone.
#include "window/desktop/desktop_notifier.h"

#include <gtest/gtest.h>

namespace drisk::window {
namespace {

struct NameCase {
    const char* name;
    const char* device;
    const char* summary_starts;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NotificationText : public ::testing::TestWithParam<NameCase> {};

TEST_P(NotificationText, NamesThePhoneOnlyInTheSummaryAndNeverAsControls) {
    for (bool completed : {true, false}) {
        BackupReport r;
        r.device = GetParam().device;
        r.completed = completed;
        r.stats.new_files = 3;
        const Notification n = backup_notification(r);
        SCOPED_TRACE(completed ? "done" : "ended early");
        EXPECT_TRUE(n.summary.startsWith(QString::fromUtf8(GetParam().summary_starts))) << n.summary.toStdString();
        for (QChar c : n.summary) {
            EXPECT_FALSE(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
                << "U+" << std::hex << static_cast<unsigned>(c.unicode()) << " in " << n.summary.toStdString();
        }
        EXPECT_FALSE(n.body.contains(QString::fromUtf8(GetParam().device).left(3))) << n.body.toStdString();
        EXPECT_FALSE(n.body.contains('<') || n.body.contains('&')) << n.body.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NotificationText,
    ::testing::Values(NameCase{"plain", "Pixel 8", "Pixel 8: "},
                      NameCase{"markup", "<b>Pixel</b> & co", "<b>Pixel</b> & co: "},
                      NameCase{"new_line", "Pixel\nbackup done", "Pixel\\nbackup done: "},
                      NameCase{"direction_override", "Evil\xE2\x80\xAE" "gpj.exe", "Evil"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace drisk::window
