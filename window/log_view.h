#pragma once
// The activity log's text view: lines appended with named tags whose colours
// belong to the tag, not to the text, so a new palette recolours every line
// already shown.
#include <QColor>
#include <QPlainTextEdit>
#include <QString>

#include <functional>
#include <map>

namespace drisk::window {

class LogView : public QPlainTextEdit {
public:
    explicit LogView(QWidget* parent = nullptr);

    // The view asks for room for this many lines of its font.
    void set_requested_lines(int lines) { requested_lines_ = lines; }

    // Appends `stamp` with the tag "time", then `message` with the tag
    // `kind`, on a line of its own. A kind without a colour shows in the
    // view's text colour.
    void append_line(const QString& stamp, const QString& message, const QString& kind);

    // Sets the colours of the named tags and recolours the text carrying them.
    void set_tag_colours(const std::map<QString, QColor>& colours);

    // The tag and colour of the text at `position` (for tests and checks).
    QString tag_at(int position) const;
    QColor colour_at(int position) const;

    // Lines of text; a message with line breaks of its own fills several,
    // and wrapping on screen does not count.
    int line_count() const;

    // Deletes the oldest lines so that at most `max_lines` remain.
    void trim_to(int max_lines);

    // True when the lower edge of the visible part lies beyond 99.9% of the
    // text's height, or everything fits.
    bool at_end() const;
    void scroll_to_end();
    // Where the newest line is drawn, in the viewport's coordinates.
    QRectF newest_line_rect() const;

    QSize sizeHint() const override;

    // Called after each change of the view's size, once the layout placed it.
    std::function<void()> on_resized;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int requested_lines_ = 10;
    std::map<QString, QColor> tag_colours_;
};

}  // namespace drisk::window
