/*
 * Draws the indicators of check boxes and radio buttons itself and leaves other primitives to the
 * Fusion style it wraps. The colours come from the option's palette (Mid for the outline, Base for
 * the fill, Text for the mark), so a new palette needs no change here. The size calculation also
 * starts from Fusion's result and alters just the height of these two kinds of button.
 */
#include "window/look/indicator_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace drisk::window {

IndicatorStyle::IndicatorStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QSize IndicatorStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                       const QWidget* widget) const {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_CheckBox || type == CT_RadioButton) {
        const int indicator = pixelMetric(type == CT_CheckBox ? PM_IndicatorHeight : PM_ExclusiveIndicatorHeight,
                                          option, widget);
        // Replaces the base style's height but keeps its width: text 16 high beside an indicator
        // of 13 gives 16.
        result.setHeight(std::max(option->fontMetrics.height(), indicator));
    }
    return result;
}

void IndicatorStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const QPalette& pal = option->palette;
    // A pen 1 wide is centred on its path, so moving in by half its width keeps the outline inside
    // the rectangle: 14 wide becomes 13.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = (option->state & State_On) != 0;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(pal.color(QPalette::Mid), 1.0));
    painter->setBrush(pal.color(QPalette::Base));
    if (element == PE_IndicatorRadioButton) {
        painter->drawEllipse(box);
        if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(pal.color(QPalette::Text));
            // Taking 30% off each side leaves a dot 40% as wide: a box of 13 has an inset of 3.9
            // and a dot of 5.2.
            const qreal inset = box.width() * 0.3;
            painter->drawEllipse(box.adjusted(inset, inset, -inset, -inset));
        }
    } else {
        painter->drawRoundedRect(box, 2.0, 2.0);
        if (on) {
            QPainterPath mark;
            mark.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
            mark.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
            mark.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
            painter->setPen(QPen(pal.color(QPalette::Text), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(mark);
        }
    }
    painter->restore();
}

}  // namespace drisk::window
