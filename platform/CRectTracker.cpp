// The tracker's drawing, hit-testing and its two modal drags. While a drag
// runs, a filter on the application takes every mouse and key event, so the
// widget underneath sees neither the moves nor the release; the rectangle
// being dragged is drawn by a transparent overlay child of the widget.
#include "CRectTracker.h"

#include <algorithm>
#include <array>
#include <functional>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QWidget>

#include "CursorClip.h"

namespace
{
// The dashed feedback of a drag: white under black so it shows on any picture.
void drawDottedFrame(QPainter& painter, const QRect& r)
{
    if (r.width() <= 0 || r.height() <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    const QRect frame(r.left(), r.top(), r.width() - 1, r.height() - 1);
    QPen under(Qt::white, 0, Qt::SolidLine);
    painter.setPen(under);
    painter.drawRect(frame);
    QPen dots(Qt::black, 0, Qt::DotLine);
    painter.setPen(dots);
    painter.drawRect(frame);
    painter.restore();
}

class TrackerOverlay : public QWidget
{
public:
    explicit TrackerOverlay(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
        setGeometry(parent->rect());
        show();
        raise();
    }

    void setFrame(const QRect& frame)
    {
        const QRect old = m_frame;
        m_frame = frame;
        update(old.adjusted(-1, -1, 1, 1));
        update(m_frame.adjusted(-1, -1, 1, 1));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        drawDottedFrame(painter, m_frame);
    }

private:
    QRect m_frame;
};

// One modal drag: the filter sees every event of the application until the
// loop ends. Moves and the release are taken from any widget (the pointer may
// leave the tracked widget), their global position mapped into it.
class TrackSession : public QObject
{
public:
    enum class Outcome { Running, Released, Cancelled };

    // frameAt gives the frame to show for the pointer at a point of widget;
    // it is asked at every move away from the last point, start first.
    TrackSession(QWidget* widget, QPoint start, std::function<QRect(QPoint)> frameAt)
        : m_widget(widget), m_frameAt(std::move(frameAt)), m_lastPoint(start)
    {
    }

    // Runs the drag with cursor shown throughout.
    Outcome run(const QCursor& cursor)
    {
        QGuiApplication::setOverrideCursor(cursor);
        m_overlay = new TrackerOverlay(m_widget);
        QCoreApplication::instance()->installEventFilter(this);
        QEventLoop loop;
        m_loop = &loop;
        loop.exec(QEventLoop::ExcludeSocketNotifiers);
        m_loop = nullptr;
        QCoreApplication::instance()->removeEventFilter(this);
        delete m_overlay.data();
        QGuiApplication::restoreOverrideCursor();
        return m_outcome;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (m_outcome != Outcome::Running)
            return false;
        if (m_widget.isNull())
        {
            finish();
            return false;
        }
        switch (event->type())
        {
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        {
            if (!watched->isWidgetType())
                return false;   // the same event reaches the widget next
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint global = ClampToCursorClip(mouse->globalPosition().toPoint());
            const QPoint local = m_widget->mapFromGlobal(global);
            if (event->type() == QEvent::MouseMove)
            {
                moveTo(local);
                // A move without the left button means its release was lost.
                if (!(mouse->buttons() & Qt::LeftButton))
                    finish();
            }
            else if (event->type() == QEvent::MouseButtonRelease)
            {
                if (mouse->button() == Qt::LeftButton)
                {
                    moveTo(local);
                    finish();
                }
            }
            else if (mouse->button() != Qt::LeftButton)
            {
                // Another button cancels, as Escape does.
                cancel();
            }
            return true;
        }
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                cancel();
            return true;
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
            return true;
        case QEvent::ApplicationDeactivate:
            cancel();
            finish();
            return false;
        default:
            return false;
        }
    }

private:
    void showFrame(const QRect& frame)
    {
        if (m_overlay)
            m_overlay->setFrame(frame);
    }

    void moveTo(QPoint local)
    {
        if (m_cancelled || local == m_lastPoint)
            return;
        m_lastPoint = local;
        showFrame(m_frameAt(local));
    }

    // A cancelled drag shows nothing more but still takes the events up to
    // the release, so the widget never sees half of a gesture.
    void cancel()
    {
        m_cancelled = true;
        showFrame(QRect());
    }

    void finish()
    {
        m_outcome = m_cancelled ? Outcome::Cancelled : Outcome::Released;
        if (m_loop != nullptr)
            m_loop->quit();
    }

    QPointer<QWidget> m_widget;
    std::function<QRect(QPoint)> m_frameAt;
    QPointer<TrackerOverlay> m_overlay;
    QEventLoop* m_loop = nullptr;
    Outcome m_outcome = Outcome::Running;
    QPoint m_lastPoint;
    bool m_cancelled = false;
};

bool isHandle(int hit) { return hit >= CRectTracker::hitTopLeft && hit <= CRectTracker::hitLeft; }

CRectTracker::Rect normalized(CRectTracker::Rect r)
{
    if (r.left > r.right)
        std::swap(r.left, r.right);
    if (r.top > r.bottom)
        std::swap(r.top, r.bottom);
    return r;
}
} // namespace

QRect CRectTracker::ToQRect(const Rect& rect)
{
    return QRect(QPoint(rect.left, rect.top), QPoint(rect.right - 1, rect.bottom - 1));
}

void CRectTracker::NormalizeRect() { m_rect = normalized(m_rect); }

QRect CRectTracker::GetHandleRect(int handle) const
{
    if (!isHandle(handle) || !(m_nStyle & resizeMask))
        return QRect();
    const int size = std::max(1, m_nHandleSize);
    const Rect& r = m_rect;
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    // Midpoint handles need room for three handles along their side.
    if ((handle == hitTop || handle == hitBottom) && width < 3 * size)
        return QRect();
    if ((handle == hitLeft || handle == hitRight) && height < 3 * size)
        return QRect();

    const bool outside = (m_nStyle & resizeOutside) != 0;
    const int leftX = outside ? r.left - size : r.left;
    const int rightX = outside ? r.right : r.right - size;
    const int topY = outside ? r.top - size : r.top;
    const int bottomY = outside ? r.bottom : r.bottom - size;
    const int midX = r.left + (width - size) / 2;
    const int midY = r.top + (height - size) / 2;

    QPoint corner;
    switch (handle)
    {
    case hitTopLeft: corner = {leftX, topY}; break;
    case hitTopRight: corner = {rightX, topY}; break;
    case hitBottomRight: corner = {rightX, bottomY}; break;
    case hitBottomLeft: corner = {leftX, bottomY}; break;
    case hitTop: corner = {midX, topY}; break;
    case hitRight: corner = {rightX, midY}; break;
    case hitBottom: corner = {midX, bottomY}; break;
    case hitLeft: corner = {leftX, midY}; break;
    default: return QRect();
    }
    return QRect(corner, QSize(size, size));
}

void CRectTracker::Draw(QPainter& painter) const
{
    const QRect r = ToQRect(m_rect);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    const QRect frame(r.left(), r.top(), r.width() - 1, r.height() - 1);
    if (m_nStyle & solidLine)
    {
        painter.setPen(QPen(Qt::black, 0, Qt::SolidLine));
        painter.drawRect(frame);
    }
    else if (m_nStyle & dottedLine)
    {
        drawDottedFrame(painter, r);
    }
    if (m_nStyle & resizeMask)
    {
        for (int handle = hitTopLeft; handle <= hitLeft; ++handle)
        {
            const QRect square = GetHandleRect(handle);
            if (!square.isEmpty())
                painter.fillRect(square, Qt::black);
        }
    }
    painter.restore();
}

int CRectTracker::HitTest(QPoint point) const
{
    const QRect r = ToQRect(m_rect);
    if (m_rect.right <= m_rect.left || m_rect.bottom <= m_rect.top)
        return hitNothing;
    // Corners before midpoints, handles before the body.
    for (int handle = hitTopLeft; handle <= hitLeft; ++handle)
    {
        const QRect square = GetHandleRect(handle);
        if (!square.isEmpty() && square.contains(point))
            return handle;
    }
    return r.contains(point) ? hitMiddle : hitNothing;
}

Qt::CursorShape CRectTracker::CursorForHit(int hit)
{
    static constexpr std::array<Qt::CursorShape, 9> shapes = {
        Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::SizeFDiagCursor, Qt::SizeBDiagCursor,
        Qt::SizeVerCursor, Qt::SizeHorCursor, Qt::SizeVerCursor, Qt::SizeHorCursor,
        Qt::SizeAllCursor,
    };
    if (hit < 0 || hit >= int(shapes.size()))
        return Qt::ArrowCursor;
    return shapes[size_t(hit)];
}

bool CRectTracker::SetCursor(QWidget* widget, QPoint point) const
{
    const int hit = HitTest(point);
    if (widget == nullptr || hit == hitNothing)
        return false;
    widget->setCursor(CursorForHit(hit));
    return true;
}

CRectTracker::Rect CRectTracker::TrackedRect(int hit, QPoint from, QPoint to) const
{
    const int dx = to.x() - from.x();
    const int dy = to.y() - from.y();
    Rect r = m_rect;
    if (hit == hitMiddle)
    {
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
        return r;
    }
    if (!isHandle(hit))
        return r;
    const int minWidth = std::max(0, m_sizeMin.width());
    const int minHeight = std::max(0, m_sizeMin.height());
    const bool moveLeft = hit == hitTopLeft || hit == hitBottomLeft || hit == hitLeft;
    const bool moveRight = hit == hitTopRight || hit == hitBottomRight || hit == hitRight;
    const bool moveTop = hit == hitTopLeft || hit == hitTopRight || hit == hitTop;
    const bool moveBottom = hit == hitBottomLeft || hit == hitBottomRight || hit == hitBottom;
    // The opposite edge stays put; the dragged one stops at the minimum size.
    if (moveLeft)
        r.left = std::min(m_rect.left + dx, m_rect.right - minWidth);
    if (moveRight)
        r.right = std::max(m_rect.right + dx, m_rect.left + minWidth);
    if (moveTop)
        r.top = std::min(m_rect.top + dy, m_rect.bottom - minHeight);
    if (moveBottom)
        r.bottom = std::max(m_rect.bottom + dy, m_rect.top + minHeight);
    return r;
}

bool CRectTracker::Track(QWidget* widget, QPoint point)
{
    const int hit = HitTest(point);
    if (widget == nullptr || hit == hitNothing)
        return false;
    // The drag works from a copy: whatever touches m_rect while the loop
    // runs (a repaint of the widget) does not bend the drag.
    const CRectTracker start = *this;
    Rect trial = start.m_rect;
    TrackSession session(widget, point, [&](QPoint now) {
        trial = start.TrackedRect(hit, point, now);
        return ToQRect(trial);
    });
    const TrackSession::Outcome outcome = session.run(QCursor(CursorForHit(hit)));
    if (outcome != TrackSession::Outcome::Released || trial == start.m_rect)
        return false;
    m_rect = trial;
    return true;
}

bool CRectTracker::TrackRubberBand(QWidget* widget, QPoint point)
{
    if (widget == nullptr)
        return false;
    Rect band{point.x(), point.y(), point.x(), point.y()};
    TrackSession session(widget, point, [&](QPoint now) {
        band.right = now.x();
        band.bottom = now.y();
        return ToQRect(normalized(band));
    });
    const TrackSession::Outcome outcome = session.run(QCursor(Qt::CrossCursor));
    if (outcome != TrackSession::Outcome::Released)
        return false;
    m_rect = band;
    // Only a band with an area counts as dragged.
    return band.left != band.right && band.top != band.bottom;
}
