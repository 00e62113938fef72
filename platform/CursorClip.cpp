// One confinement for the whole process, as the pointer is one. The filter on
// the application moves the pointer back inside after a move took it out; it
// never swallows the move itself, the handlers clamp what they record.
#include "CursorClip.h"

#include <algorithm>

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QObject>

namespace
{
struct ClipState
{
    bool active = false;
    QRect rect;
};

ClipState& clipState()
{
    static ClipState state;
    return state;
}

// Moving the pointer is meaningless without a real screen.
bool canWarpPointer()
{
    const QString name = QGuiApplication::platformName();
    return !name.isEmpty() && name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

class PointerWarden : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove && watched->isWidgetType() && clipState().active)
        {
            const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            const QPoint allowed = ClampToCursorClip(global);
            if (allowed != global)
                QCursor::setPos(allowed);
        }
        return false;
    }
};

PointerWarden* warden()
{
    static PointerWarden* instance = nullptr;
    if (instance == nullptr && QCoreApplication::instance() != nullptr)
    {
        instance = new PointerWarden;
        instance->setParent(QCoreApplication::instance());
    }
    return instance;
}
} // namespace

void ClipCursor(const QRect* screenRect)
{
    ClipState& state = clipState();
    PointerWarden* filter = canWarpPointer() ? warden() : nullptr;
    if (screenRect == nullptr)
    {
        state.active = false;
        state.rect = QRect();
        if (filter != nullptr)
            QCoreApplication::instance()->removeEventFilter(filter);
        return;
    }
    state.active = true;
    state.rect = screenRect->normalized();
    if (filter != nullptr)
    {
        QCoreApplication::instance()->removeEventFilter(filter);
        QCoreApplication::instance()->installEventFilter(filter);
        const QPoint now = QCursor::pos();
        const QPoint allowed = ClampToCursorClip(now);
        if (allowed != now)
            QCursor::setPos(allowed);
    }
}

bool GetClipCursor(QRect* screenRect)
{
    const ClipState& state = clipState();
    if (screenRect != nullptr)
        *screenRect = state.rect;
    return state.active;
}

QPoint ClampToCursorClip(QPoint globalPos)
{
    const ClipState& state = clipState();
    if (!state.active)
        return globalPos;
    // An empty rectangle (an image zoomed to nothing) still pins the pointer
    // to its top-left corner.
    const QRect& r = state.rect;
    const int right = std::max(r.left(), r.left() + r.width() - 1);
    const int bottom = std::max(r.top(), r.top() + r.height() - 1);
    return QPoint(std::clamp(globalPos.x(), r.left(), right), std::clamp(globalPos.y(), r.top(), bottom));
}
