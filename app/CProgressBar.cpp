// The status-bar progress bar: layout after the pane's label, and the hand-over
// of the worker's calls to the UI thread.
#include "CProgressBar.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QThread>

#include "CStatusBar.h"
#include "Resources.h"

namespace
{
// Shows a worker's progress inside a status-bar pane. The worker only writes atomics and a
// mutex-guarded label; a timer on the UI thread runs SyncFromWorker to copy the numbers into the
// bar, and label changes arrive through applyPendingLabel. Label and layout changes end in
// Reposition, which writes the label into the pane and fits the bar into the space after it. The
// destructor gives the pane its text back before it deletes the widget. Without a status bar there
// is no window and no timer, and the calls only update stored values.
const char* const kInitialLabel = "准备中";

// The bar as the style draws it, but painted from two pictures made once per
// size: the groove empty and the groove full. A step then costs two pixmap
// copies instead of the style's gradients, whose cost grows with the bar's
// width (a bar across a wide status bar took milliseconds per step).
class CachedProgressWindow : public QProgressBar
{
public:
    explicit CachedProgressWindow(QWidget* parent) : QProgressBar(parent)
    {
        // The pictures are drawn over the parent's background colour, so the
        // status bar below need not be painted again for each step.
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // A busy bar (empty range) animates: the style draws that itself.
        if (minimum() >= maximum() || size().isEmpty()) {
            // WA_OpaquePaintEvent stops Qt from clearing the widget first, so the parent's
            // background has to be filled in here. The painter must end before the base class
            // opens its own, since a widget takes one active painter at a time.
            QPainter background(this);
            const QWidget* under = parentWidget() ? parentWidget() : this;
            background.fillRect(rect(), under->palette().brush(under->backgroundRole()));
            background.end();
            QProgressBar::paintEvent(event);
            return;
        }
        const qreal dpr = devicePixelRatioF();
        // A null pixmap never matches a non-empty size, so the first paint, and the first one
        // after changeEvent, draws both pictures anew. They are sized in device pixels, so a
        // screen with another ratio redraws them too.
        if (m_empty.size() != size() * dpr || m_empty.devicePixelRatio() != dpr) {
            m_empty = render(minimum(), dpr);
            m_full = render(maximum(), dpr);
        }
        QStyleOptionProgressBar option;
        initStyleOption(&option);
        const QRect groove = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
        // Widened to 64 bits because the span between two int values can overflow int. With a
        // groove from x = 2, 200 wide, and value 10 in 0..50, share is 0.2 and the full picture
        // shows up to x = 42. The clamp covers a reset bar, whose value lies below its minimum.
        const double share = double(qint64(value()) - minimum()) / double(qint64(maximum()) - minimum());
        const int filled = groove.left() + int(groove.width() * std::clamp(share, 0.0, 1.0));

        QPainter painter(this);
        const QWidget* under = parentWidget() ? parentWidget() : this;
        painter.fillRect(rect(), under->palette().brush(under->backgroundRole()));
        painter.drawPixmap(0, 0, m_empty);
        if (value() > minimum()) {
            painter.setClipRect(QRect(0, 0, value() >= maximum() ? width() : filled, height()));
            painter.drawPixmap(0, 0, m_full);
        }
    }

    void changeEvent(QEvent* event) override
    {
        // The pictures hold the old look.
        m_empty = QPixmap();
        m_full = QPixmap();
        QProgressBar::changeEvent(event);
    }

private:
    QPixmap render(int position, qreal dpr)
    {
        QPixmap picture(size() * dpr);
        picture.setDevicePixelRatio(dpr);
        picture.fill(Qt::transparent);
        QStyleOptionProgressBar option;
        initStyleOption(&option);
        option.progress = position;
        option.rect = rect();
        QPainter painter(&picture);
        style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
        return picture;
    }

    QPixmap m_empty;
    QPixmap m_full;
};
} // namespace

CProgressBar::CProgressBar()
    : CProgressBar(FindStatusBar())
{
}

CProgressBar::CProgressBar(CStatusBar* statusBar)
{
    create(statusBar);
}

CProgressBar::~CProgressBar()
{
    m_syncTimer.stop();
    // RestorePane returns at once without a window, so the delete comes after it. The status bar
    // is the window's parent and may have deleted it already; the QPointer is then null and the
    // delete does nothing.
    RestorePane();
    delete m_window.data();
}

CStatusBar* CProgressBar::FindStatusBar()
{
    // The active window's status bar first, then any window's on the screen;
    // the application hands its frame's bar in directly and never asks.
    auto barOf = [](QWidget* window) { return window ? window->findChild<CStatusBar*>() : nullptr; };
    if (CStatusBar* bar = barOf(QApplication::activeWindow()))
        return bar;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (CStatusBar* bar = barOf(top))
            return bar;
    }
    return nullptr;
}

void CProgressBar::create(CStatusBar* statusBar)
{
    if (!statusBar || statusBar->GetCount() <= paneIndex)
        return;
    m_statusBar = statusBar;

    auto* bar = new CachedProgressWindow(statusBar);
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setGeometry(statusBar->GetItemRect(paneIndex));
    m_window = bar;

    SetRange(0, 100);
    SetStep(1);
    label = QString::fromUtf8(kInitialLabel);
    widthPercent = 100;
    paneIndex = 0;
    // Read before Reposition puts the label into the pane, or the label itself would be saved.
    savedPaneText = statusBar->GetPaneText(paneIndex);

    // Laid out again whenever the pane moves, resizes or reappears.
    if (QWidget* pane = statusBar->PaneWidget(paneIndex))
        pane->installEventFilter(this);
    statusBar->installEventFilter(this);

    bar->show();
    Reposition();

    m_syncTimer.setInterval(kSyncIntervalMs);
    connect(&m_syncTimer, &QTimer::timeout, this, &CProgressBar::SyncFromWorker);
    m_syncTimer.start();
}

void CProgressBar::SetLabel(const char* text)
{
    {
        // Only the latest text is kept: when two labels are set before the UI thread runs, both
        // queued calls read the second one. A null text counts as empty.
        std::lock_guard<std::mutex> lock(m_labelMutex);
        m_pendingLabel = QString::fromUtf8(text ? text : "");
    }
    if (QThread::currentThread() == thread())
        applyPendingLabel();
    else
        QMetaObject::invokeMethod(this, &CProgressBar::applyPendingLabel, Qt::QueuedConnection);
}

void CProgressBar::SetLabelText(const QString& text)
{
    label = text;
    Reposition();
}

void CProgressBar::applyPendingLabel()
{
    QString text;
    {
        std::lock_guard<std::mutex> lock(m_labelMutex);
        text = m_pendingLabel;
    }
    SetLabelText(text);
}

void CProgressBar::SetRange(int32_t lower, int32_t upper)
{
    m_lower.store(lower, std::memory_order_relaxed);
    m_upper.store(upper, std::memory_order_relaxed);
    // The step goes back to 1, so SetStep has to follow SetRange. The position is not touched.
    m_step.store(1, std::memory_order_relaxed);
}

void CProgressBar::SetStep(int32_t step)
{
    m_step.store(step, std::memory_order_relaxed);
}

void CProgressBar::StepIt()
{
    m_position.fetch_add(m_step.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void CProgressBar::SyncFromWorker()
{
    QProgressBar* bar = m_window.data();
    if (!bar)
        return;
    const int32_t lower = m_lower.load(std::memory_order_relaxed);
    const int32_t upper = m_upper.load(std::memory_order_relaxed);
    if (bar->minimum() != lower || bar->maximum() != upper)
        bar->setRange(lower, std::max(lower, upper));
    // The values are loaded one by one and may mix an old and a new range; a later tick evens that
    // out. std::clamp needs its low bound not above its high one, hence the max: 10..5 becomes
    // 10..10. A worker that steps past the end, say to 120 of 100, shows 100.
    const int32_t position = std::clamp(m_position.load(std::memory_order_relaxed), lower, std::max(lower, upper));
    if (bar->value() != position)
        bar->setValue(position);
}

// For a pane at 0,0 of 500 x 20, a 60 px label, 4 px blanks and 50 percent, left is 60 + 16 = 76,
// right is 500 - 424 * 50 / 100 = 288 and d is 2, which gives a bar at 76,2 of 212 x 16.
QRect CProgressBar::ComputeBarRect(const QRect& pane, int labelWidth, int blankWidth, int widthPercent)
{
    // Edges as left/top/right/bottom with right and bottom exclusive.
    int left = pane.x();
    int top = pane.y();
    int right = pane.x() + pane.width();
    int bottom = pane.y() + pane.height();
    if (labelWidth > 0)
        left += labelWidth + 4 * blankWidth;
    right -= (right - left) * (100 - widthPercent) / 100;
    // A label wider than the pane puts left beyond right; the bar then gets width 0 instead of a
    // negative one.
    if (right < left)
        right = left;
    const int d = (bottom - top) / 10;
    top += d;
    bottom -= d;
    return QRect(left, top, right - left, bottom - top);
}

bool CProgressBar::Reposition()
{
    QProgressBar* bar = m_window.data();
    CStatusBar* statusBar = m_statusBar.data();
    if (!bar || !statusBar)
        return false;

    if (bar->isVisible())
        statusBar->SetPaneText(paneIndex, label);

    const QFontMetrics metrics(statusBar->font());
    const int labelWidth = label.isEmpty() ? 0 : metrics.horizontalAdvance(label);
    const int blankWidth = metrics.horizontalAdvance(QLatin1Char(' '));
    const QRect rect = ComputeBarRect(statusBar->GetItemRect(paneIndex), labelWidth, blankWidth, widthPercent);
    if (rect != lastRect) {
        bar->setGeometry(rect);
        lastRect = rect;
    }
    return true;
}

bool CProgressBar::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::LayoutRequest:
        Reposition();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CProgressBar::RestorePane()
{
    QProgressBar* bar = m_window.data();
    if (!bar)
        return;
    bar->hide();   // from here on Reposition writes no label
    // Pane 0 goes back to the idle message; savedPaneText serves the other panes.
    const QString text = paneIndex == 0 ? Resources::LoadString(Resources::AFX_IDS_IDLEMESSAGE) : savedPaneText;
    if (CStatusBar* statusBar = m_statusBar.data()) {
        if (QWidget* pane = statusBar->PaneWidget(paneIndex))
            pane->removeEventFilter(this);
        statusBar->removeEventFilter(this);
        statusBar->SetPaneText(paneIndex, text);
    }
}
