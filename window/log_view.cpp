#include "log_view.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>
#include <vector>

namespace drisk::window {
namespace {

// The tag's name travels with the text in its character format.
constexpr int TAG_PROPERTY = QTextFormat::UserProperty + 1;

// The text document would start a new line at these characters, but only a
// line feed ends a line of the log.
QString without_hidden_breaks(QString text) {
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u == u'\r' || u == QChar::ParagraphSeparator || u == 0xFDD0 || u == 0xFDD1) c = QChar::ReplacementCharacter;
    }
    return text;
}

}  // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void LogView::append_line(const QString& stamp, const QString& message, const QString& kind) {
    auto format_for = [this](const QString& tag) {
        QTextCharFormat f;
        f.setProperty(TAG_PROPERTY, tag);
        if (auto it = tag_colours_.find(tag); it != tag_colours_.end()) f.setForeground(it->second);
        return f;
    };
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // The line break that ends the previous message goes in now, so the
    // view never shows an empty line below the newest one: in a small view
    // that line would take the place of a message.
    if (!document()->isEmpty()) cursor.insertText(QStringLiteral("\n"), cursor.charFormat());
    cursor.insertText(stamp, format_for(QStringLiteral("time")));
    cursor.insertText(without_hidden_breaks(message), format_for(kind));
}

void LogView::set_tag_colours(const std::map<QString, QColor>& colours) {
    for (const auto& [tag, colour] : colours) tag_colours_[tag] = colour;

    // Gather first, then change: merging formats can reshape the fragments.
    std::vector<std::pair<std::pair<int, int>, QColor>> ranges;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString tag = fragment.charFormat().property(TAG_PROPERTY).toString();
            if (auto found = colours.find(tag); found != colours.end())
                ranges.push_back({{fragment.position(), fragment.length()}, found->second});
        }
    }
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    for (const auto& [range, colour] : ranges) {
        cursor.setPosition(range.first);
        cursor.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
        QTextCharFormat f;
        f.setForeground(colour);
        cursor.mergeCharFormat(f);
    }
    cursor.endEditBlock();
}

QString LogView::tag_at(int position) const {
    QTextCursor cursor(document());
    cursor.setPosition(position + 1);  // the format left of the cursor
    return cursor.charFormat().property(TAG_PROPERTY).toString();
}

QColor LogView::colour_at(int position) const {
    QTextCursor cursor(document());
    cursor.setPosition(position + 1);
    const QTextCharFormat f = cursor.charFormat();
    return f.hasProperty(QTextFormat::ForegroundBrush) ? f.foreground().color() : palette().color(QPalette::Text);
}

int LogView::line_count() const {
    // Each line is one block; the newest has its line break still to come.
    return document()->isEmpty() ? 0 : document()->blockCount();
}

void LogView::trim_to(int max_lines) {
    const int excess = line_count() - max_lines;
    if (excess <= 0) return;
    QTextCursor cursor(document());
    cursor.setPosition(0);
    cursor.setPosition(document()->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

bool LogView::at_end() const {
    const QScrollBar* bar = verticalScrollBar();
    const double span = static_cast<double>(bar->maximum() - bar->minimum() + bar->pageStep());
    if (bar->maximum() <= bar->minimum() || span <= 0) return true;
    const double lower_edge = static_cast<double>(bar->value() - bar->minimum() + bar->pageStep());
    return lower_edge / span > 0.999;
}

void LogView::scroll_to_end() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

QRectF LogView::newest_line_rect() const {
    return blockBoundingGeometry(document()->lastBlock()).translated(contentOffset());
}

QSize LogView::sizeHint() const {
    const QSize base = QPlainTextEdit::sizeHint();
    const int height = requested_lines_ * QFontMetrics(font()).lineSpacing() +
                       2 * static_cast<int>(document()->documentMargin()) + 2 * frameWidth();
    return {base.width(), height};
}

}  // namespace drisk::window
