// A rectangle tracker: a dotted outline with square resize handles, drawn over
// a widget in client pixels, that the user can move or resize with the mouse.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QPainter;
class QWidget;

class CRectTracker
{
public:
    enum StyleFlags
    {
        solidLine = 1,
        dottedLine = 2,
        hatchedBorder = 4,
        resizeInside = 8,
        resizeOutside = 16,
        hatchInside = 32,
    };

    // Hit-test results: a negative value is no hit.
    enum TrackerHit
    {
        hitNothing = -1,
        hitTopLeft = 0,
        hitTopRight = 1,
        hitBottomRight = 2,
        hitBottomLeft = 3,
        hitTop = 4,
        hitRight = 5,
        hitBottom = 6,
        hitLeft = 7,
        hitMiddle = 8,
    };

    // The tracker's rectangle, edges as left, top, right, bottom (right and
    // bottom exclusive, as for a Windows RECT).
    struct Rect
    {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };

    CRectTracker() = default;
    CRectTracker(const Rect& rect, int style) : m_rect(rect), m_nStyle(style) {}

    Rect m_rect;
    int m_nStyle = 0;
    QSize m_sizeMin{0, 0};
    int m_nHandleSize = 4;

    void Draw(QPainter& painter) const;
    int HitTest(QPoint point) const;
    // Sets the cursor of the widget for the given hit; false when nothing was hit.
    bool SetCursor(QWidget* widget, QPoint point) const;
    // Modal drag from point: moves on a body hit, resizes on a handle hit,
    // never below m_sizeMin, cancelled by Escape. Returns whether the rectangle changed.
    bool Track(QWidget* widget, QPoint point);
    // Modal rubber band from point; returns whether a rectangle was dragged.
    bool TrackRubberBand(QWidget* widget, QPoint point);
    void NormalizeRect();
};
