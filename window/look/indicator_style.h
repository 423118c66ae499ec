#pragma once
// Draws the indicators of check and radio buttons from the button's own
// palette: the box or circle filled with Base (`field`), outlined with Mid
// (`muted`), the mark or dot in Text (`ink`). The stock style outlines them
// with a shade of the background, which all but vanishes on a dark surface.
// The buttons are as tall as their text, without the stock style's extra
// margin: they have no border and no focus ring of their own.
#include <QProxyStyle>

namespace drisk::window {

class IndicatorStyle : public QProxyStyle {
public:
    IndicatorStyle();
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;
};

}  // namespace drisk::window
