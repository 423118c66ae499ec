#include "window/log_view.h"

#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <climits>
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

// What every time stamp looks like; the log's font is fixed-width, so this
// is as wide as any of them.
const QString STAMP_SAMPLE = QStringLiteral("00:00:00  ");

bool starts_with_stamp(const QTextBlock& block) {
    const auto first = block.begin();
    return !first.atEnd() && first.fragment().charFormat().property(TAG_PROPERTY).toString() == QLatin1String("time");
}

// The plain layout with two changes. A message that wraps, or has line
// breaks of its own, goes on under the message and not under the time
// stamp, so that the stamps stand out in a column. And the last line's
// margin is not counted twice: the plain layout keeps a margin's height
// free below the last line on top of the view's own margin, so a short view
// scrolled to its end showed one line where two fit.
class LogLayout : public QPlainTextDocumentLayout {
public:
    explicit LogLayout(QTextDocument* document) : QPlainTextDocumentLayout(document) {}

    QRectF blockBoundingRect(const QTextBlock& block) const override {
        if (block.isValid() && !laid_out_here(block)) const_cast<LogLayout*>(this)->lay_out(block);
        QRectF r = QPlainTextDocumentLayout::blockBoundingRect(block);
        if (block.isValid() && block.isVisible() && !block.next().isValid())
            r.adjust(0, 0, 0, -document()->documentMargin());
        return r;
    }

protected:
    void documentChanged(int from, int removed, int added) override {
        QPlainTextDocumentLayout::documentChanged(from, removed, added);
        // The plain layout may have laid out a changed block its own way.
        const QTextBlock last = document()->findBlock(from + added);
        for (QTextBlock b = document()->findBlock(from); b.isValid(); b = b.next()) {
            if (b.layout()->lineCount() > 0 && !laid_out_here(b)) lay_out(b);
            if (b == last) break;
        }
    }

private:
    qreal indent() const { return QFontMetricsF(document()->defaultFont()).horizontalAdvance(STAMP_SAMPLE); }

    qreal first_x(const QTextBlock& block) const {
        return document()->documentMargin() + (starts_with_stamp(block) ? 0 : indent());
    }

    // A block not laid out yet counts as not laid out here.
    bool laid_out_here(const QTextBlock& block) const {
        const QTextLayout* tl = block.layout();
        if (tl->lineCount() == 0) return false;
        if (!qFuzzyCompare(1 + tl->lineAt(0).x(), 1 + first_x(block))) return false;
        return tl->lineCount() < 2 ||
               qFuzzyCompare(1 + tl->lineAt(1).x(), 1 + document()->documentMargin() + indent());
    }

    void lay_out(const QTextBlock& block) {
        QTextDocument* doc = document();
        const qreal margin = doc->documentMargin();
        const qreal hang = indent();
        // The view's width, as the view last set it.
        const qreal view_width = frameBoundingRect(nullptr).width();
        const qreal width = view_width > 0 ? view_width - 2 * margin : qreal(INT_MAX);
        QTextLayout* tl = block.layout();
        tl->setTextOption(doc->defaultTextOption());
        tl->beginLayout();
        qreal y = 0;
        for (bool first = true;; first = false) {
            QTextLine line = tl->createLine();
            if (!line.isValid()) break;
            const qreal x = first ? first_x(block) - margin : hang;
            line.setLeadingIncluded(true);
            // A view narrower than the stamp still gets a character a line.
            line.setLineWidth(std::max<qreal>(width - x, 1));
            line.setPosition(QPointF(margin + x, y));
            y += line.height();
        }
        tl->endLayout();
        const int before = doc->lineCount();
        const_cast<QTextBlock&>(block).setLineCount(block.isVisible() ? tl->lineCount() : 0);
        if (doc->lineCount() != before) emit documentSizeChanged(documentSize());
    }
};

}  // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    auto* doc = new QTextDocument(this);
    doc->setDocumentLayout(new LogLayout(doc));
    setDocument(doc);
    setReadOnly(true);
    // Selectable by mouse only: selection by keyboard would bring a text
    // caret into a view that cannot be typed into.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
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

void LogView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    if (on_resized) on_resized();
}

}  // namespace drisk::window
