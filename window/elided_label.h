#pragma once
// A one-line label that never asks for more width than its layout gives it:
// a text too long for it ends in "…" instead of being cut at the edge, and
// the pointer resting on it shows the whole text. text() stays the whole
// text; only the drawing is shortened.
#include <QLabel>
#include <QString>

namespace drisk::window {

class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // The text as drawn at the label's present width.
    QString shown_text() const;
    bool elided() const { return shown_text() != text(); }

    // As narrow as one "…"; the height of one line.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace drisk::window
