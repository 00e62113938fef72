// Drawing of the toolbar pictures. Each picture is a handful of primitives on
// a 16 x 15 cell, in the colours of the 16-colour palette, so the strip looks
// like the bitmap of a classic toolbar.
#include "ToolbarImages.h"

#include <functional>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "Resources.h"

namespace ToolbarImages
{
namespace
{

// The classic 16-colour palette entries we draw with.
const QColor kBlack(0x00, 0x00, 0x00);
const QColor kMaroon(0x80, 0x00, 0x00);
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kOlive(0x80, 0x80, 0x00);
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kSilver(0xC0, 0xC0, 0xC0);
const QColor kGray(0x80, 0x80, 0x80);
const QColor kLime(0x00, 0xFF, 0x00);
const QColor kYellow(0xFF, 0xFF, 0x00);
const QColor kBlue(0x00, 0x00, 0xFF);
const QColor kWhite(0xFF, 0xFF, 0xFF);

QPen pen(const QColor& colour, qreal width = 1.0, Qt::PenStyle style = Qt::SolidLine)
{
    QPen p(colour, width, style, Qt::SquareCap, Qt::MiterJoin);
    return p;
}

void drawOpenFolder(QPainter& p)
{
    // Back of the folder with its tab, then the open front flap leaning over it.
    p.setPen(pen(kBlack));
    p.setBrush(kOlive);
    p.drawPolygon(QPolygon({ QPoint(0, 3), QPoint(4, 3), QPoint(5, 4), QPoint(12, 4), QPoint(12, 12), QPoint(0, 12) }));
    p.setBrush(kYellow);
    p.drawPolygon(QPolygon({ QPoint(3, 7), QPoint(15, 7), QPoint(12, 12), QPoint(0, 12) }));
}

void drawDiskette(QPainter& p)
{
    p.setPen(pen(kBlack));
    p.setBrush(kNavy);
    p.drawRect(1, 1, 13, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(kWhite);
    p.drawRect(3, 2, 10, 5);          // label
    p.setBrush(kSilver);
    p.drawRect(4, 9, 7, 4);           // shutter
    p.setBrush(kNavy);
    p.drawRect(5, 10, 2, 2);          // slot in the shutter
}

// A curved arrow: a thick arc from the lower right up over to the left, with
// its head pointing left; mirrored for redo.
void drawCurvedArrow(QPainter& p, bool towardsLeft)
{
    p.save();
    if (!towardsLeft) {
        p.translate(16, 0);
        p.scale(-1, 1);
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath arc;
    arc.moveTo(13.0, 12.5);
    arc.cubicTo(14.5, 6.0, 10.0, 3.5, 5.0, 5.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kNavy, 2.4, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(arc);
    p.setPen(pen(kNavy));
    p.setBrush(kNavy);
    p.drawPolygon(QPolygonF({ QPointF(0.5, 6.5), QPointF(6.5, 1.5), QPointF(6.5, 11.0) }));
    p.restore();
}

void drawMagnifier(QPainter& p, bool plus)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kMaroon, 3.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(9.5, 9.5), QPointF(14.0, 13.5));   // handle
    p.setPen(QPen(kBlack, 1.2));
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(6.0, 6.0), 5.0, 5.0);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlack);
    p.drawRect(3, 5, 6, 2);                                  // minus bar
    if (plus)
        p.drawRect(5, 3, 2, 6);                              // and the upright
}

void drawOneToOne(QPainter& p)
{
    // "1:1" in block figures, so it reads the same with any installed font.
    p.setPen(Qt::NoPen);
    p.setBrush(kBlack);
    auto one = [&p](int x) {
        p.drawRect(x + 1, 3, 2, 9);     // stem
        p.drawRect(x, 4, 1, 1);         // flag
        p.drawRect(x, 11, 4, 1);        // foot
    };
    one(1);
    p.drawRect(7, 5, 2, 2);
    p.drawRect(7, 9, 2, 2);
    one(11);
}

void drawOpenHand(QPainter& p)
{
    p.setPen(pen(kBlack));
    p.setBrush(kWhite);
    // Four fingers, the thumb, then the palm over their roots.
    p.drawRoundedRect(3, 2, 2, 7, 1, 1);
    p.drawRoundedRect(5, 1, 2, 8, 1, 1);
    p.drawRoundedRect(7, 1, 2, 8, 1, 1);
    p.drawRoundedRect(9, 2, 2, 7, 1, 1);
    p.drawPolygon(QPolygon({ QPoint(11, 7), QPoint(13, 5), QPoint(14, 6), QPoint(12, 10) }));
    p.drawPolygon(QPolygon({ QPoint(3, 7), QPoint(12, 7), QPoint(12, 11), QPoint(10, 14), QPoint(5, 14), QPoint(3, 11) }));
    p.setPen(Qt::NoPen);
    p.drawRect(4, 7, 8, 2);            // hide the finger ends inside the palm
}

void drawLasso(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(Qt::NoBrush);
    QPen dots(kBlack, 1, Qt::CustomDashLine);
    dots.setDashPattern({ 1, 1 });
    p.setPen(dots);
    p.drawEllipse(1, 1, 13, 8);
    // The rope hanging from the loop.
    p.setPen(pen(kBlack));
    p.drawLine(4, 9, 3, 11);
    p.drawLine(3, 11, 5, 13);
    p.drawLine(5, 13, 7, 13);
}

void drawDottedRectangle(QPainter& p)
{
    QPen dots(kBlack, 1, Qt::CustomDashLine);
    dots.setDashPattern({ 1, 1 });
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    p.drawRect(1, 2, 13, 10);
}

void drawRunTriangle(QPainter& p)
{
    p.setPen(pen(kGreen));
    p.setBrush(kLime);
    p.drawPolygon(QPolygon({ QPoint(4, 1), QPoint(12, 7), QPoint(4, 13) }));
}

void drawQuestionMark(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath hook;
    hook.moveTo(4.0, 5.0);
    hook.cubicTo(4.0, 0.5, 12.0, 0.5, 12.0, 4.5);
    hook.cubicTo(12.0, 7.0, 8.0, 7.0, 8.0, 10.0);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kBlue, 2.5, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(hook);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRect(7, 12, 3, 2);
}

// A paintbrush leaning to the lower left: a wooden handle, the ferrule,
// and the bristles with a dab of paint under them.
void drawBrush(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kMaroon, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(14.0, 1.0), QPointF(8.5, 6.5));        // handle
    p.setPen(QPen(kGray, 2.8, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(8.8, 6.2), QPointF(6.6, 8.4));         // ferrule
    p.setPen(pen(kBlack));
    p.setBrush(kBlack);
    QPainterPath bristles;
    bristles.moveTo(6.8, 7.0);
    bristles.lineTo(8.0, 9.2);
    bristles.cubicTo(6.0, 12.5, 3.0, 13.5, 1.0, 13.5);
    bristles.cubicTo(1.5, 11.0, 3.0, 8.0, 6.8, 7.0);
    p.drawPath(bristles);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRect(9, 11, 5, 3);                                  // the paint it left
}

// The dotted selection rectangle with a plus or a minus in its lower right.
void drawSelectionSign(QPainter& p, bool plus)
{
    QPen dots(kBlack, 1, Qt::CustomDashLine);
    dots.setDashPattern({ 1, 1 });
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    p.drawRect(1, 1, 10, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(plus ? kGreen : kMaroon);
    p.drawRect(8, 10, 7, 2);                                   // the bar
    if (plus)
        p.drawRect(10, 8, 3, 6);                               // and the upright
}

// A dotted box around a small figure: the object it finds.
void drawObjectBox(QPainter& p)
{
    QPen dots(kBlack, 1, Qt::CustomDashLine);
    dots.setDashPattern({ 1, 1 });
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, 15, 14);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(pen(kNavy));
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(8.0, 4.5), 2.2, 2.2);               // head
    p.drawRoundedRect(QRectF(4.5, 7.0, 7.0, 5.5), 2.0, 2.0);   // body
}

// A wand with a sparkle at its tip.
void drawWand(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kBlack, 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(2.0, 13.0), QPointF(9.0, 6.0));
    p.setPen(QPen(kWhite, 1.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7.0, 8.0), QPointF(9.0, 6.0));
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(pen(kOlive));
    p.setBrush(kYellow);
    p.drawPolygon(QPolygon({ QPoint(12, 0), QPoint(13, 3), QPoint(15, 4), QPoint(13, 5), QPoint(12, 8),
                             QPoint(11, 5), QPoint(9, 4), QPoint(11, 3) }));
}

// A sticking plaster laid across the button.
void drawPlaster(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.translate(8, 7.5);
    p.rotate(-40);
    p.setPen(pen(kOlive));
    p.setBrush(QColor(0xF0, 0xC8, 0x90));
    p.drawRoundedRect(QRectF(-8.0, -3.0, 16.0, 6.0), 2.5, 2.5);
    p.setBrush(kWhite);
    p.drawRect(QRectF(-2.5, -2.5, 5.0, 5.0));                   // the pad
    p.setPen(Qt::NoPen);
    p.setBrush(kMaroon);
    p.drawEllipse(QPointF(-5.0, 0.0), 0.7, 0.7);
    p.drawEllipse(QPointF(5.0, 0.0), 0.7, 0.7);
}

// The paintbrush with a red no-entry sign: where the fill may not sample.
void drawNoSampleBrush(QPainter& p)
{
    drawBrush(p);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kMaroon, 1.6));
    p.setBrush(kWhite);
    p.drawEllipse(QPointF(11.0, 10.5), 3.6, 3.6);
    p.drawLine(QPointF(8.6, 12.9), QPointF(13.4, 8.1));
}

using Drawer = std::function<void(QPainter&)>;

// In button order: open, save, undo, redo, zoom in, 1:1, zoom out, move,
// lasso, rectangle, run, about.
const Drawer kDrawers[Resources::kButtonImageCount] = {
    drawOpenFolder,
    drawDiskette,
    [](QPainter& p) { drawCurvedArrow(p, true); },
    [](QPainter& p) { drawCurvedArrow(p, false); },
    [](QPainter& p) { drawMagnifier(p, true); },
    drawOneToOne,
    [](QPainter& p) { drawMagnifier(p, false); },
    drawOpenHand,
    drawLasso,
    drawDottedRectangle,
    drawRunTriangle,
    drawQuestionMark,
};

const Drawer kExtraDrawers[Resources::kExtraButtonImageCount] = {
    drawBrush,
    [](QPainter& p) { drawSelectionSign(p, true); },
    [](QPainter& p) { drawSelectionSign(p, false); },
    drawObjectBox,
    drawWand,
    drawPlaster,
    drawNoSampleBrush,
};

} // namespace

QImage Strip()
{
    using namespace Resources;
    QImage strip(kButtonImageWidth * kButtonImageCount, kButtonImageHeight, QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    for (int i = 0; i < kButtonImageCount; ++i) {
        painter.save();
        painter.setClipRect(i * kButtonImageWidth, 0, kButtonImageWidth, kButtonImageHeight);
        painter.translate(i * kButtonImageWidth, 0);
        kDrawers[i](painter);
        painter.restore();
    }
    return strip;
}

QImage ButtonImage(int index)
{
    using namespace Resources;
    if (index < 0 || index >= kButtonImageCount)
        return QImage();
    static const QImage strip = Strip();
    return strip.copy(index * kButtonImageWidth, 0, kButtonImageWidth, kButtonImageHeight);
}

QImage ExtraButtonImage(int index)
{
    using namespace Resources;
    if (index < 0 || index >= kExtraButtonImageCount)
        return QImage();
    QImage image(kButtonImageWidth, kButtonImageHeight, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    kExtraDrawers[index](painter);
    painter.end();
    return image;
}

QIcon ButtonIcon(int index)
{
    const QImage image = index >= Resources::kButtonImageCount
        ? ExtraButtonImage(index - Resources::kButtonImageCount) : ButtonImage(index);
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

QImage ApplicationIcon(int size)
{
    // A photograph (sky, hill, sun) with a dashed selection whose inside is
    // already mended: the program's one job in one picture.
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.scale(size / 32.0, size / 32.0);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kBlack, 1.5));
    p.setBrush(QColor(0x00, 0xFF, 0xFF));
    p.drawRoundedRect(QRectF(1.5, 3.5, 29, 25), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    QPainterPath hill;
    hill.moveTo(2.3, 20.0);
    hill.cubicTo(10.0, 12.0, 20.0, 14.0, 29.7, 19.0);
    hill.lineTo(29.7, 27.0);
    hill.lineTo(2.3, 27.0);
    hill.closeSubpath();
    p.drawPath(hill);
    p.setBrush(kYellow);
    p.drawEllipse(QPointF(23.5, 9.5), 3.5, 3.5);
    // The selection: black and white dashes around a mended patch of hill.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kWhite, 1.0));
    p.drawRect(QRectF(6.5, 12.5, 13, 10));
    QPen dashes(kBlack, 1.0, Qt::CustomDashLine);
    dashes.setDashPattern({ 2, 2 });
    p.setPen(dashes);
    p.drawRect(QRectF(6.5, 12.5, 13, 10));
    p.end();
    return icon;
}

} // namespace ToolbarImages
