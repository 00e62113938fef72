// A rectangle tracker: a dotted outline with square resize handles, drawn over
// a widget in client pixels, that the user can move or resize with the mouse.
//
// Track and TrackRubberBand are modal: they run a local event loop that takes
// every mouse and key event of the application until the button is released
// or Escape is pressed, and show the rectangle being dragged in an overlay
// over the widget. The geometry of a drag is the plain function TrackedRect,
// so what a drag does can be checked without any event.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <qnamespace.h>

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

    // Bits of m_nStyle that show resize handles.
    static constexpr int resizeMask = resizeInside | resizeOutside;

    CRectTracker() = default;
    CRectTracker(const Rect& rect, int style) : m_rect(rect), m_nStyle(style) {}

    Rect m_rect;
    int m_nStyle = 0;
    QSize m_sizeMin{0, 0};
    int m_nHandleSize = 4;

    void Draw(QPainter& painter) const;
    // A handle or the body at point (client pixels), or hitNothing. An empty
    // rectangle is never hit.
    int HitTest(QPoint point) const;
    // Sets the cursor of the widget for what lies at point; false when nothing was hit.
    bool SetCursor(QWidget* widget, QPoint point) const;
    // The cursor shape for a hit (the arrow for hitNothing).
    static Qt::CursorShape CursorForHit(int hit);
    // The square of a handle (hitTopLeft .. hitLeft), inside or outside the
    // border by m_nStyle; an empty QRect for a handle that is not shown.
    QRect GetHandleRect(int handle) const;
    // The rectangle after dragging hit from `from` to `to`: the body moves,
    // a handle moves its edges, never below m_sizeMin and never inverted.
    Rect TrackedRect(int hit, QPoint from, QPoint to) const;
    // Modal drag from point: moves on a body hit, resizes on a handle hit,
    // never below m_sizeMin, cancelled by Escape. Returns whether the rectangle changed.
    bool Track(QWidget* widget, QPoint point);
    // Modal rubber band from point; returns whether a rectangle was dragged.
    bool TrackRubberBand(QWidget* widget, QPoint point);
    void NormalizeRect();

    static QRect ToQRect(const Rect& rect);
};

inline bool operator==(const CRectTracker::Rect& a, const CRectTracker::Rect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator!=(const CRectTracker::Rect& a, const CRectTracker::Rect& b) { return !(a == b); }
