// The editing view: mapping, scroll sizes, the paint, the three mouse
// handlers with their selection, tracker and pan branches, the outline
// animation, the wheel, cursors and printing.
#include "CVelmoraView.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <vector>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include "CBitmap.h"
#include "CVelmoraDoc.h"
#include "CommandIds.h"
#include "CursorClip.h"
#include "DocCommandRules.h"
#include "LineDDA.h"

namespace
{
// Conversions from double truncate toward zero; values beyond the int range
// (a huge image at a high zoom) stop at its ends instead of wrapping.
int truncToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(INT_MAX))
        return INT_MAX;
    if (value <= double(INT_MIN))
        return INT_MIN;
    return int(std::trunc(value));
}

void plotOutlinePixel(int x, int y, void* data)
{
    static_cast<CVelmoraView*>(data)->PlotOutlinePixel(x, y);
}

bool rectsIntersect(const CRectTracker::Rect& a, const CRectTracker::Rect& b)
{
    return std::max(a.left, b.left) < std::min(a.right, b.right)
        && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}
} // namespace

CVelmoraView::CVelmoraView(CVelmoraDoc* doc, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_document(doc)
    , m_beep([] { QApplication::beep(); })
{
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Moves without a button set the cursor (the Shift-over-tracker case).
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::ArrowCursor);

    m_outlineTimer.setInterval(OutlineTimerPeriodMs);
    connect(&m_outlineTimer, &QTimer::timeout, this, [this] { OnTimer(OutlineTimerId); });

    // The page step of a scroll bar is a tenth of the total, not the
    // thumb's size: the bars keep the viewport as their page for the thumb
    // and take our step on page clicks and keys.
    connect(horizontalScrollBar(), &QAbstractSlider::actionTriggered, this,
            [this](int action) { pageScroll(horizontalScrollBar(), action, m_pageSize.width()); });
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
            [this](int action) { pageScroll(verticalScrollBar(), action, m_pageSize.height()); });

    m_antsTimer.setInterval(OutlineTimerPeriodMs);
    connect(&m_antsTimer, &QTimer::timeout, this, &CVelmoraView::AdvanceAnts);

    m_jobRepaintTimer.setSingleShot(true);
    connect(&m_jobRepaintTimer, &QTimer::timeout, this, &CVelmoraView::flushJobRepaint);
    m_sinceLastPaint.start();

    if (m_document != nullptr)
    {
        connect(m_document, &CVelmoraDoc::viewsUpdated, this, &CVelmoraView::OnUpdate);
        connect(m_document, &CVelmoraDoc::fillJobStarted, this, &CVelmoraView::onJobStarted);
        connect(m_document, &CVelmoraDoc::fillJobFinished, this, [this] {
            // The fill's result shows clear; the ants still say what is selected.
            m_tintAfterFill = false;
            m_overlayValid = false;
            onJobEnded(false);
        });
        connect(m_document, &CVelmoraDoc::fillJobCancelled, this, [this] { onJobEnded(true); });
        connect(m_document, &CVelmoraDoc::selectionEdited, this, &CVelmoraView::onSelectionEdited);
        connect(m_document, &CVelmoraDoc::paintMaskEdited, this, &CVelmoraView::onSelectionEdited);
        connect(m_document, &CVelmoraDoc::brushSizeChanged, this, [this] { moveBrushOutline(m_brushPointer); });
        connect(m_document, &QObject::destroyed, this, [this] { m_document = nullptr; });
    }
    OnUpdate();
}

CVelmoraView::~CVelmoraView()
{
    m_outlineTimer.stop();
    releaseCursor();
    endPanCursor();
}

bool CVelmoraView::jobRunning() const
{
    return m_document != nullptr && m_document->IsJobRunning();
}

void CVelmoraView::onJobStarted()
{
    // Nothing in the picture changes until the job writes back, so the
    // outline stands still meanwhile instead of repainting its bounds.
    m_outlineBeforeRun = m_outlineTimer.isActive();
    m_outlineAfterRun = m_outlineBeforeRun;
    m_outlineTimer.stop();
    m_antsTimer.stop();
    moveBrushOutline(std::nullopt);
}

void CVelmoraView::flushJobRepaint()
{
    m_jobRepaintTimer.stop();
    // The scroll bars' moves ask for a repaint too; this one covers them.
    m_flushingRepaint = true;
    applyPendingScroll();
    m_flushingRepaint = false;
    viewport()->update();
}

void CVelmoraView::applyPendingScroll()
{
    if (!m_pendingScroll)
        return;
    const QPoint target = *m_pendingScroll;
    m_pendingScroll.reset();
    horizontalScrollBar()->setValue(target.x());
    verticalScrollBar()->setValue(target.y());
}

void CVelmoraView::onJobEnded(bool cancelled)
{
    flushJobRepaint();
    // A cancel gives the selection back as it was before Run; a finished
    // job keeps it unless a press during the job ended it.
    const bool animate = cancelled ? m_outlineBeforeRun : m_outlineAfterRun;
    m_outlineBeforeRun = m_outlineAfterRun = false;
    if (animate && m_document != nullptr && m_document->LassoCount > 2)
    {
        m_outlineTimer.start();
        DrawSelectionOutline();
    }
    updateAntsTimer();
    viewport()->update();
}

void CVelmoraView::invalidateClient()
{
    if (m_flushingRepaint)
        return;
    if (!jobRunning())
    {
        viewport()->update();
        return;
    }
    const qint64 since = m_sinceLastPaint.elapsed();
    const qint64 interval = jobRepaintInterval();
    if (since >= interval)
        flushJobRepaint();   // this one serves a waiting one too
    else if (!m_jobRepaintTimer.isActive())
        m_jobRepaintTimer.start(int(interval - since));
}

qint64 CVelmoraView::jobRepaintInterval() const
{
    const qint64 spaced = m_lastPaintNs * JobRepaintSpacing / 1000000;
    return std::max<qint64>(JobRepaintIntervalMs, spaced);
}

void CVelmoraView::showPanCursor()
{
    setViewportCursor(Qt::SizeAllCursor);
    // A job's wait cursor overrides every widget's own; the pan's arrow goes
    // over it until the release.
    if (QGuiApplication::overrideCursor() != nullptr && !m_panOverridesCursor)
    {
        QGuiApplication::setOverrideCursor(Qt::SizeAllCursor);
        m_panOverridesCursor = true;
    }
}

void CVelmoraView::setViewportCursor(Qt::CursorShape shape)
{
    // Every move sets a cursor; asking the window system only for a change
    // keeps a drag from costing two cursor requests per move.
    if (viewport()->cursor().shape() != shape)
        viewport()->setCursor(shape);
}

void CVelmoraView::endPanCursor()
{
    if (!m_panOverridesCursor)
        return;
    m_panOverridesCursor = false;
    QGuiApplication::restoreOverrideCursor();
}

bool CVelmoraView::hasImage() const
{
    return m_document != nullptr && m_document->CurrentImage() != nullptr;
}

// ---- mapping ---------------------------------------------------------------

QPoint CVelmoraView::GetScrollPosition() const
{
    return QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

QRect CVelmoraView::GetClientRect() const
{
    return viewport()->rect();
}

static double zoomOf(const CVelmoraDoc* doc)
{
    const double z = doc != nullptr ? double(doc->ZoomFactor) : 1.0;
    // A zoom that is not positive would divide by zero; the ladder never makes one.
    return z > 0.0 ? z : 1.0;
}

QSize CVelmoraView::ZoomedImageSize() const
{
    if (!hasImage())
        return QSize(0, 0);
    const CBitmap* image = m_document->CurrentImage();
    const double z = zoomOf(m_document);
    const double w = double(uint32_t(image->GetWidth()));
    const double h = double(uint32_t(image->GetHeight()));
    return QSize(truncToInt(w * z), truncToInt(h * z));
}

QPoint CVelmoraView::MapClientToImage(QPoint client) const
{
    const double z = zoomOf(m_document);
    const QPoint s = GetScrollPosition();
    return QPoint(truncToInt((double(client.x()) + s.x()) / z), truncToInt((double(client.y()) + s.y()) / z));
}

QPoint CVelmoraView::MapImageToClient(QPoint image) const
{
    const double z = zoomOf(m_document);
    const QPoint s = GetScrollPosition();
    return QPoint(truncToInt(double(image.x()) * z - s.x()), truncToInt(double(image.y()) * z - s.y()));
}

CRectTracker::Rect CVelmoraView::MapImageRectToClient(const SourceRectangle& r) const
{
    // Each corner on its own: the size is the difference of mapped corners.
    const QPoint topLeft = MapImageToClient(QPoint(r.X, r.Y));
    const double z = zoomOf(m_document);
    const QPoint s = GetScrollPosition();
    CRectTracker::Rect out;
    out.left = topLeft.x();
    out.top = topLeft.y();
    out.right = truncToInt((double(r.X) + double(r.Width)) * z - s.x());
    out.bottom = truncToInt((double(r.Y) + double(r.Height)) * z - s.y());
    return out;
}

SourceRectangle CVelmoraView::MapClientRectToImage(const CRectTracker::Rect& r) const
{
    const double z = zoomOf(m_document);
    const QPoint topLeft = MapClientToImage(QPoint(r.left, r.top));
    SourceRectangle out;
    out.X = topLeft.x();
    out.Y = topLeft.y();
    out.Width = truncToInt((double(r.right) - double(r.left)) / z);
    out.Height = truncToInt((double(r.bottom) - double(r.top)) / z);
    return out;
}

QRect CVelmoraView::ConfinementRect() const
{
    const QRect client = GetClientRect();
    const QSize zoomed = ZoomedImageSize();
    return QRect(0, 0, std::min(client.width(), zoomed.width()), std::min(client.height(), zoomed.height()));
}

// ---- display ---------------------------------------------------------------

void CVelmoraView::OnUpdate()
{
    if (!hasImage())
    {
        // The scroll sizes stay, but a released image must not linger on
        // the screen: repaint with the background.
        wipeOutline();
        viewport()->update();
        return;
    }
    m_document->SourceTracker.m_rect = MapImageRectToClient(m_document->SourceRect);
    m_totalSize = ZoomedImageSize();
    m_pageSize = QSize(m_totalSize.width() / 10, m_totalSize.height() / 10);
    m_lineSize = QSize(m_pageSize.width() / 10, m_pageSize.height() / 10);
    updateScrollBars();
    // The paint covers every pixel while an image is shown: no erase.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    wipeOutline();
    updateAntsTimer();
    viewport()->update();
}

void CVelmoraView::updateScrollBars()
{
    const QSize client = viewport()->size();
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    h->setRange(0, std::max(0, m_totalSize.width() - client.width()));
    v->setRange(0, std::max(0, m_totalSize.height() - client.height()));
    h->setPageStep(std::max(1, client.width()));
    v->setPageStep(std::max(1, client.height()));
    h->setSingleStep(m_lineSize.width());
    v->setSingleStep(m_lineSize.height());
}

void CVelmoraView::pageScroll(QScrollBar* bar, int action, int page)
{
    if (action == QAbstractSlider::SliderPageStepAdd)
        bar->setSliderPosition(bar->value() + page);
    else if (action == QAbstractSlider::SliderPageStepSub)
        bar->setSliderPosition(bar->value() - page);
}

void CVelmoraView::OnDraw(QPainter& painter)
{
    if (!hasImage())
        return;
    const CBitmap* image = m_document->CurrentImage();
    const QImage& original = m_originalPicture;
    const bool showOriginal = m_showOriginal && original.size() == QSize(image->GetWidth(), image->GetHeight());
    const QRect client = GetClientRect();
    const int cw = client.width();
    const int ch = client.height();
    const int w = image->GetWidth();
    const int h = image->GetHeight();
    const QSize zoomed = ZoomedImageSize();
    const int zw = zoomed.width();
    const int zh = zoomed.height();
    const QPoint s = GetScrollPosition();
    const double z = zoomOf(m_document);
    const QColor white(255, 255, 255, 255);

    // Logical point (sx, sy) is the client's top-left corner.
    painter.save();
    painter.translate(-s.x(), -s.y());
    if (cw - zw > 0 && zh > 0)
        painter.fillRect(QRect(s.x() + zw, s.y(), cw - zw, zh), white);
    // A band of negative height lies outside the client area: nothing to paint.
    if (cw > 0 && ch - zh > 0)
        painter.fillRect(QRect(s.x(), s.y() + zh, cw, ch - zh), white);
    const QRectF source(truncToInt(s.x() / z), truncToInt(s.y() / z), w, h);
    const QRectF target(s.x(), s.y(), zw, zh);
    if (zw > 0 && zh > 0 && showOriginal)
        painter.drawImage(target, original, source);
    else if (zw > 0 && zh > 0)
        image->Draw(painter, target, source);
    painter.restore();

    const SourceRectangle& r = m_document->SourceRect;
    if (r.Width > 0 && r.Height > 0)
    {
        m_document->SourceTracker.m_rect = MapImageRectToClient(r);
        m_document->SourceTracker.Draw(painter);
    }
}

void CVelmoraView::paintEvent(QPaintEvent*)
{
    m_sinceLastPaint.restart();
    QPainter painter(viewport());
    const bool shown = hasImage();
    if (viewport()->testAttribute(Qt::WA_OpaquePaintEvent) != shown)
        viewport()->setAttribute(Qt::WA_OpaquePaintEvent, shown);
    if (shown)
        OnDraw(painter);
    else
        painter.fillRect(viewport()->rect(), viewport()->palette().brush(viewport()->backgroundRole()));
    if (overlayShown()) {
        if (!overlayCurrent())
            rebuildOverlay(viewport()->rect());
        painter.drawImage(QPoint(0, 0), m_overlay);
    }
    if (!m_outlineBounds.isEmpty() && !m_outlineImage.isNull())
        painter.drawImage(m_outlineBounds.topLeft(), m_outlineImage, m_outlineBounds);
    const QRect brush = BrushOutlineRect();
    if (!brush.isEmpty()) {
        // Two rings, black outside white, so the outline shows on any picture.
        painter.setRenderHint(QPainter::Antialiasing, true);
        const QRectF ring = QRectF(brush).adjusted(2.5, 2.5, -2.5, -2.5);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::black, 1.0));
        painter.drawEllipse(ring.adjusted(-1, -1, 1, 1));
        painter.setPen(QPen(Qt::white, 1.0));
        painter.drawEllipse(ring);
    }
    painter.end();
    m_lastPaintNs = m_sinceLastPaint.nsecsElapsed();
}

void CVelmoraView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    m_outlineImage = QImage();
    m_outlineBounds = QRect();
    viewport()->update();
}

void CVelmoraView::scrollContentsBy(int, int)
{
    wipeOutline();
    invalidateClient();
}

// ---- selection outline -----------------------------------------------------

void CVelmoraView::wipeOutline()
{
    m_drawnVertices = 0;
    if (m_outlineBounds.isEmpty())
        return;
    const QRect old = m_outlineBounds;
    m_outlineImage.fill(Qt::transparent);
    m_outlineBounds = QRect();
    viewport()->update(old);
}

void CVelmoraView::DrawSelectionOutline()
{
    if (m_document == nullptr || m_document->LassoCount <= 2)
        return;
    // The whole polyline is drawn anew, so the old one goes first.
    wipeOutline();
    const QSize size = viewport()->size();
    if (m_outlineImage.size() != size)
    {
        m_outlineImage = QImage(size, QImage::Format_ARGB32_Premultiplied);
        m_outlineImage.fill(Qt::transparent);
    }
    outlineCounter = outlinePhase;
    const int count = std::min<int>(m_document->LassoCount, CVelmoraDoc::MaxLassoPoints);
    plotOutlineSegments(1, count);
    m_drawnPhase = outlinePhase;
    m_drawnScroll = GetScrollPosition();
    m_drawnZoom = m_document->ZoomFactor;
    if (!m_outlineBounds.isEmpty())
        viewport()->update(m_outlineBounds);
}

void CVelmoraView::extendSelectionOutline()
{
    // Redrawing the whole polyline on every move of a long lasso costs the
    // square of its length; while nothing moved the picture, the pixels of
    // the old segments are already there with the same dashes, so only the
    // new segment is walked, continuing the dash counter.
    const int count = std::min<int>(m_document->LassoCount, CVelmoraDoc::MaxLassoPoints);
    const bool reusable = m_drawnVertices >= 2 && count >= m_drawnVertices && m_drawnPhase == outlinePhase
        && m_drawnScroll == GetScrollPosition() && m_drawnZoom == m_document->ZoomFactor
        && m_outlineImage.size() == viewport()->size();
    if (!reusable)
    {
        DrawSelectionOutline();
        return;
    }
    if (count == m_drawnVertices)
        return;
    outlineCounter = m_drawnCounter;
    QRect touched = plotOutlineSegments(m_drawnVertices, count);
    touched &= viewport()->rect();
    if (!touched.isEmpty())
        viewport()->update(touched);
}

QRect CVelmoraView::plotOutlineSegments(int first, int count)
{
    const auto& points = m_document->LassoPoints;
    QRect touched;
    QPoint from = MapImageToClient(points[size_t(first - 1)]);
    for (int i = first; i < count; ++i)
    {
        const QPoint to = MapImageToClient(points[size_t(i)]);
        LineDDA(from.x(), from.y(), to.x(), to.y(), plotOutlinePixel, this);
        touched |= QRect(QPoint(std::min(from.x(), to.x()), std::min(from.y(), to.y())),
                         QPoint(std::max(from.x(), to.x()), std::max(from.y(), to.y())));
        from = to;
    }
    m_drawnVertices = count;
    m_drawnCounter = outlineCounter;
    return touched;
}

void CVelmoraView::PlotOutlinePixel(int x, int y)
{
    if (m_outlineImage.isNull())
        return;
    ++outlineCounter;
    const QRgb colour = outlineCounter <= 4 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    if (x >= 0 && y >= 0 && x < m_outlineImage.width() && y < m_outlineImage.height())
    {
        m_outlineImage.setPixel(x, y, colour);
        m_outlineBounds |= QRect(x, y, 1, 1);
    }
    if (outlineCounter == 8)
        outlineCounter = 0;
}

void CVelmoraView::OnTimer(int)
{
    ++outlinePhase;
    if (outlinePhase >= 8)
        outlinePhase = 0;
    DrawSelectionOutline();
}

// ---- masks -----------------------------------------------------------------

void CVelmoraView::FinishSelection(bool fromTracker)
{
    // A selection with no polygon behind it (painted, combined, loaded, or
    // kept after the polygon ended) keeps its mask; the tracker's rectangle
    // only decides where the fill may take pixels from.
    if (fromTracker && hasImage() && m_document->LassoCount <= 2 && m_document->HasSelection()) {
        m_document->SourceRect = MapClientRectToImage(m_document->SourceTracker.m_rect);
        m_document->RebuildSourceMask();
        return;
    }
    if (!hasImage() || m_document->LassoCount <= 2)
        return;
    CVelmoraDoc& doc = *m_document;
    const int n = std::min<int>(doc.LassoCount, CVelmoraDoc::MaxLassoPoints);
    if (n < CVelmoraDoc::MaxLassoPoints)
    {
        doc.LassoPoints[size_t(n)] = doc.LassoPoints[0];
        doc.LassoCount = n + 1;
    }
    m_outlineTimer.start();

    const CBitmap* image = doc.CurrentImage();
    const int width = image->GetWidth();
    const int height = image->GetHeight();
    const auto fits = [&](const std::unique_ptr<CBitmap>& mask) {
        return mask && mask->GetWidth() == width && mask->GetHeight() == height;
    };
    // Masks of another size than the image would be written out of bounds.
    if (!fits(doc.SelectionMask) || !fits(doc.SourceMask))
        return;

    const std::vector<QPoint> polygon(doc.LassoPoints.begin(), doc.LassoPoints.begin() + n);
    // A tracker drag keeps the rectangle it made; otherwise the masks choose
    // the source rectangle and the tracker follows it.
    SourceRectangle fromClient;
    const SourceRectangle* explicitSource = nullptr;
    if (fromTracker)
    {
        fromClient = MapClientRectToImage(doc.SourceTracker.m_rect);
        explicitSource = &fromClient;
    }
    BuildSelectionMasks(polygon, width, height, doc.SourceMargin, explicitSource, *doc.SelectionMask,
                        *doc.SourceMask, &doc.SourceRect);
    doc.SelectionBuilt();
    m_tintAfterFill = true;
    m_overlayValid = false;
    if (!fromTracker)
        doc.SourceTracker.m_rect = MapImageRectToClient(doc.SourceRect);
}

// ---- mouse -----------------------------------------------------------------

unsigned CVelmoraView::flagsOf(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) const
{
    unsigned flags = 0;
    if (buttons & Qt::LeftButton)
        flags |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        flags |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        flags |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier)
        flags |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        flags |= MK_CONTROL;
    if (modifiers & Qt::AltModifier)
        flags |= MK_ALT;
    return flags;
}

CVelmoraView::DragMode CVelmoraView::dragModeOf(unsigned flags) const
{
    // The keys first; without them the mode buttons decide.
    if (flags & MK_CONTROL)
        return DragMode::Add;
    if (flags & MK_ALT)
        return DragMode::Subtract;
    switch (m_document != nullptr ? m_document->SelectionMode : 0) {
    case 1: return DragMode::Add;
    case 2: return DragMode::Subtract;
    default: return DragMode::New;
    }
}

void CVelmoraView::confineCursor()
{
    const QRect confine = ConfinementRect();
    const QRect global(viewport()->mapToGlobal(confine.topLeft()), confine.size());
    ClipCursor(&global);
    m_cursorConfined = true;
}

void CVelmoraView::releaseCursor()
{
    if (!m_cursorConfined)
        return;
    ClipCursor(nullptr);
    m_cursorConfined = false;
}

void CVelmoraView::OnLButtonDown(unsigned flags, QPoint point)
{
    if (!hasImage())
        return;
    // During a job the masks and the source rectangle are the job's: a
    // Shift press pans like any other.
    if ((flags & MK_SHIFT) && !jobRunning())
    {
        shiftPress(point);
        return;
    }
    CVelmoraDoc& doc = *m_document;
    m_selectionDrag = false;
    switch (doc.ToolMode)
    {
    case 0:
        panStartScroll = GetScrollPosition();
        panStartPoint = point;
        break;
    case 1:
    case 2:
        confineCursor();
        m_selectionDrag = true;
        m_dragMode = dragModeOf(flags);
        // A new selection replaces the old one, which goes out of sight
        // while it is drawn; adding or taking away keeps both in view.
        if (m_dragMode == DragMode::New) {
            doc.SourceRect.Width = 0;
            doc.SourceRect.Height = 0;
            if (doc.HasSelection())
                viewport()->update();
            doc.DropSelection();
        }
        break;
    case DocRules::BrushTool:
        confineCursor();
        m_selectionDrag = true;
        m_dragMode = dragModeOf(flags);
        break;
    case DocRules::WandTool:
        m_selectionDrag = true;
        m_dragMode = dragModeOf(flags);
        break;
    case DocRules::ObjectTool: {
        confineCursor();
        m_selectionDrag = true;
        m_dragMode = dragModeOf(flags);
        // Ctrl or Alt inside the last object's neighbourhood: a stroke of
        // sure object or sure background; anywhere else a new box.
        const QPoint pixel = MapClientToImage(point);
        m_objectStroke = (flags & (MK_CONTROL | MK_ALT)) != 0 && doc.HasObject() && doc.ObjectRegion().contains(pixel);
        m_objectStrokes.clear();
        if (m_objectStroke) {
            m_healStroke = true;
            m_objectForeground = (flags & MK_CONTROL) != 0;
            paintBrushSegment(pixel, pixel);
        }
        break;
    }
    case DocRules::HealTool:
    case DocRules::ExcludeTool:
        // These paint masks of their own: the selection and its outline stay.
        confineCursor();
        m_selectionDrag = true;
        m_dragMode = dragModeOf(flags);
        m_healStroke = doc.ToolMode == DocRules::HealTool;
        brushDot(point);
        return;
    default:
        break;
    }
    m_outlineTimer.stop();
    m_outlineAfterRun = false;
    doc.LassoCount = 0;
    outlinePhase = 0;
    wipeOutline();
    if (m_selectionDrag && doc.ToolMode == DocRules::BrushTool) {
        if (m_dragMode == DragMode::New) {
            doc.ClearSelectionMask();
            doc.SourceRect.Width = 0;
            doc.SourceRect.Height = 0;
        }
        brushDot(point);
    } else if (m_selectionDrag && doc.ToolMode == DocRules::WandTool)
        doc.WandSelect(MapClientToImage(point), int(m_dragMode));
    updateAntsTimer();
}

// One segment of the current tool's stroke, into the mask that tool paints.
void CVelmoraView::paintBrushSegment(QPoint from, QPoint to)
{
    CVelmoraDoc& doc = *m_document;
    const bool erase = m_dragMode == DragMode::Subtract;
    switch (doc.ToolMode) {
    case DocRules::ObjectTool:
        // The refinement replays the strokes; the heal mask only shows them.
        m_objectStrokes.push_back(ObjectStroke{from, to, doc.BrushSize, m_objectForeground});
        doc.PaintHealStroke(from, to);
        break;
    case DocRules::HealTool: doc.PaintHealStroke(from, to); break;
    case DocRules::ExcludeTool: doc.PaintExclusion(from, to, erase); break;
    default: doc.PaintSelection(from, to, erase); break;
    }
    m_lastBrushPixel = to;
}

void CVelmoraView::brushDot(QPoint point)
{
    const QPoint pixel = MapClientToImage(point);
    paintBrushSegment(pixel, pixel);
}

void CVelmoraView::brushMove(QPoint point)
{
    if (!m_selectionDrag)
        return;
    // The segment from the last position: one continuous band however
    // fast the pointer went.
    const QPoint pixel = MapClientToImage(point);
    if (pixel != m_lastBrushPixel)
        paintBrushSegment(m_lastBrushPixel, pixel);
}

void CVelmoraView::shiftPress(QPoint point)
{
    confineCursor();
    CRectTracker& tracker = m_document->SourceTracker;
    if (tracker.HitTest(point) != CRectTracker::hitNothing)
    {
        if (tracker.Track(viewport(), point))
        {
            FinishSelection(true);
            viewport()->update();
        }
    }
    else
    {
        CRectTracker band;
        if (band.TrackRubberBand(viewport(), point))
        {
            if (m_beep)
                m_beep();
            band.NormalizeRect();
            // The document may have gone while the band was tracked; tracker
            // is its SourceTracker only while it is still there.
            if (m_document != nullptr && rectsIntersect(band.m_rect, tracker.m_rect))
            {
                // The handles move to the other side: inside becomes outside,
                // anything else becomes inside.
                const bool inside = (tracker.m_nStyle & CRectTracker::resizeInside) != 0;
                tracker.m_nStyle &= ~CRectTracker::resizeMask;
                tracker.m_nStyle |= inside ? CRectTracker::resizeOutside : CRectTracker::resizeInside;
                m_document->UpdateAllViews();
            }
        }
    }
    releaseCursor();
    // The tracker took the release; the shell still hears of it.
    emit mouseReleased();
}

void CVelmoraView::OnMouseMove(unsigned flags, QPoint point)
{
    if (!hasImage() || !(flags & MK_LBUTTON))
        return;
    CVelmoraDoc& doc = *m_document;
    if (doc.ToolMode != 0)
        setViewportCursor(Qt::CrossCursor);
    const QPoint ip = MapClientToImage(point);
    switch (doc.ToolMode)
    {
    case 0:
        panTo(point);
        break;
    case 1:
        // A move with the button down but no press here (finished polygon,
        // closing vertices appended) must not write past the array.
        if (doc.LassoCount >= 0 && doc.LassoCount < CVelmoraDoc::MaxLassoPoints)
        {
            doc.LassoPoints[size_t(doc.LassoCount)] = ip;
            if (doc.LassoCount < MaxDragVertices)
                ++doc.LassoCount;
        }
        extendSelectionOutline();
        break;
    case DocRules::ObjectTool:
        if (m_objectStroke) {
            brushMove(point);
            moveBrushOutline(point);
            break;
        }
        [[fallthrough]];   // the box is drawn as a rectangle is
    case 2:
        if (doc.LassoCount == 0)
        {
            doc.LassoPoints[0] = ip;
            doc.LassoCount = 1;
        }
        else
        {
            const QPoint anchor = doc.LassoPoints[0];
            doc.LassoPoints[1] = QPoint(ip.x(), anchor.y());
            doc.LassoPoints[2] = ip;
            doc.LassoPoints[3] = QPoint(anchor.x(), ip.y());
            doc.LassoPoints[4] = anchor;
            doc.LassoCount = 5;
        }
        // The old outline's bounds and the new one's are repainted; the
        // rest of the view has not changed.
        wipeOutline();
        DrawSelectionOutline();
        break;
    case DocRules::BrushTool:
    case DocRules::HealTool:
    case DocRules::ExcludeTool:
        brushMove(point);
        moveBrushOutline(point);
        break;
    default:
        break;
    }
}

void CVelmoraView::panTo(QPoint point)
{
    showPanCursor();
    // The frame's client area decides, not the view's: an image only a little
    // larger than the view does not pan.
    const QSize frame = window()->size();
    const int x = m_totalSize.width() > frame.width() ? panStartScroll.x() + panStartPoint.x() - point.x() : 0;
    const int y = m_totalSize.height() > frame.height() ? panStartScroll.y() + panStartPoint.y() - point.y() : 0;
    if (jobRunning())
    {
        // The scroll bars repaint on every change too: during a job the
        // position goes to them with the view's next paint.
        m_pendingScroll = QPoint(x, y);
        invalidateClient();
        return;
    }
    horizontalScrollBar()->setValue(x);
    verticalScrollBar()->setValue(y);
    invalidateClient();
}

void CVelmoraView::OnLButtonUp(unsigned, QPoint)
{
    endPanCursor();
    // A pan ends where the pointer was let go.
    if (m_pendingScroll)
        flushJobRepaint();
    if (!hasImage())
        return;
    releaseCursor();
    const bool drag = m_selectionDrag;
    m_selectionDrag = false;
    CVelmoraDoc& doc = *m_document;
    if (drag && doc.ToolMode == DocRules::ObjectTool) {
        if (m_objectStroke) {
            m_healStroke = false;
            doc.ClearHealStroke();
            doc.RefineObject(m_objectStrokes);
        } else if (doc.LassoCount >= 5) {
            const QRect box = QRect(doc.LassoPoints[0], doc.LassoPoints[2]).normalized();
            doc.LassoCount = 0;
            wipeOutline();
            doc.FindObject(box, int(m_dragMode));
        }
        m_objectStroke = false;
    } else if (drag && doc.ToolMode == DocRules::HealTool) {
        m_healStroke = false;
        doc.HealStroke();   // the fill starts at once; the job's start updates the rest
    } else if (drag && doc.ToolMode == DocRules::ExcludeTool) {
        // Nothing to build: a fill reads the mask as it is.
    } else if (drag && (doc.ToolMode == DocRules::BrushTool || doc.ToolMode == DocRules::WandTool)) {
        doc.SelectionChanged();
    } else if (drag && m_dragMode != DragMode::New) {
        // The polygon goes into the selection and is done with: from here
        // on the mask's own boundary is the outline.
        if (doc.LassoCount > 2) {
            const int n = std::min<int>(doc.LassoCount, CVelmoraDoc::MaxLassoPoints);
            const std::vector<QPoint> polygon(doc.LassoPoints.begin(), doc.LassoPoints.begin() + n);
            doc.CombineSelectionPolygon(polygon, m_dragMode == DragMode::Add);
            doc.LassoCount = 0;
            doc.SelectionChanged();
        }
    } else {
        FinishSelection(false);
    }
    updateAntsTimer();
    if (m_document != nullptr)
        m_document->UpdateAllViews();
}

bool CVelmoraView::OnMouseWheel(unsigned flags, int delta, QPoint)
{
    invalidateClient();
    if (flags & (MK_SHIFT | MK_CONTROL))
        return false;
    QScrollBar* bar = nullptr;
    int line = 0;
    int page = 0;
    if (verticalScrollBar()->maximum() > verticalScrollBar()->minimum())
    {
        bar = verticalScrollBar();
        line = m_lineSize.height();
        page = m_pageSize.height();
    }
    else if (horizontalScrollBar()->maximum() > horizontalScrollBar()->minimum())
    {
        bar = horizontalScrollBar();
        line = m_lineSize.width();
        page = m_pageSize.width();
    }
    if (bar == nullptr)
        return false;
    const int lines = QApplication::wheelScrollLines();
    const long notches = std::lround(-double(delta) * lines / WheelDelta);
    long distance = notches * line;
    distance = std::clamp<long>(distance, -page, page);
    const int before = bar->value();
    bar->setValue(int(before + distance));
    if (bar->value() == before)
        return false;
    if (jobRunning())
        invalidateClient();
    else
        viewport()->repaint();
    return true;
}

bool CVelmoraView::OnSetCursor(unsigned flags, QPoint point)
{
    if ((flags & MK_SHIFT) && hasImage() && GetClientRect().contains(point)
        && m_document->SourceTracker.SetCursor(viewport(), point))
        return true;
    setViewportCursor(Qt::ArrowCursor);
    return false;
}

void CVelmoraView::refreshCursor()
{
    const QPoint point = viewport()->mapFromGlobal(QCursor::pos());
    if (!GetClientRect().contains(point) || (QGuiApplication::mouseButtons() & Qt::LeftButton))
        return;
    const unsigned flags = (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) ? MK_SHIFT : 0u;
    OnSetCursor(flags, point);
}

QPoint CVelmoraView::confinedPoint(const QMouseEvent* event) const
{
    // What the confinement lets the pointer reach is what gets recorded.
    if (m_cursorConfined)
        return viewport()->mapFromGlobal(ClampToCursorClip(event->globalPosition().toPoint()));
    return event->position().toPoint();
}

void CVelmoraView::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    OnLButtonDown(flagsOf(event->buttons(), event->modifiers()), event->position().toPoint());
}

void CVelmoraView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double click is a press like any other.
    mousePressEvent(event);
}

void CVelmoraView::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    const unsigned flags = flagsOf(event->buttons(), event->modifiers());
    const QPoint point = confinedPoint(event);
    OnSetCursor(flags, point);
    OnMouseMove(flags, point);
    // The brush's outline follows the pointer over the picture, with or
    // without a button.
    const bool brush = hasImage() && !jobRunning() && DocRules::PaintsWithBrush(m_document->ToolMode)
        && QRect(QPoint(0, 0), ZoomedImageSize()).contains(point + GetScrollPosition());
    moveBrushOutline(brush ? std::optional<QPoint>(point) : std::nullopt);
}

void CVelmoraView::leaveEvent(QEvent* event)
{
    moveBrushOutline(std::nullopt);
    QAbstractScrollArea::leaveEvent(event);
}

void CVelmoraView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() == Qt::LeftButton)
        OnLButtonUp(flagsOf(event->buttons(), event->modifiers()), confinedPoint(event));
    emit mouseReleased();
}

void CVelmoraView::wheelEvent(QWheelEvent* event)
{
    event->accept();
    // Fine-grained wheels (touchpads) send small deltas: they add up until
    // they make at least one line.
    m_wheelRemainder += event->angleDelta().y();
    const int lines = std::max(1, QApplication::wheelScrollLines());
    const unsigned flags = flagsOf(event->buttons(), event->modifiers());
    int delta = 0;
    if (std::abs(m_wheelRemainder) * lines * 2 >= WheelDelta || (flags & (MK_SHIFT | MK_CONTROL)))
    {
        delta = m_wheelRemainder;
        m_wheelRemainder = 0;
    }
    OnMouseWheel(flags, delta, event->position().toPoint());
}

bool CVelmoraView::shiftKeyEvent(QKeyEvent* event)
{
    // Shift going down or up may change the cursor over the tracker.
    if (event->key() != Qt::Key_Shift)
        return false;
    refreshCursor();
    event->accept();
    return true;
}

void CVelmoraView::ShowOriginal(bool shown)
{
    if (shown && !hasImage())
        shown = false;
    if (m_showOriginal == shown)
        return;
    m_showOriginal = shown;
    // Made once a press: the picture does not change while it is shown.
    m_originalPicture = shown ? m_document->OpenedPicture() : QImage();
    viewport()->update();
    emit originalShown(shown);
}

void CVelmoraView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Backslash) {
        // Held down: the picture as it was opened, for a look at the change.
        if (!event->isAutoRepeat())
            ShowOriginal(true);
        event->accept();
        return;
    }
    if (!shiftKeyEvent(event))
        QAbstractScrollArea::keyPressEvent(event);
}

void CVelmoraView::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Backslash) {
        if (!event->isAutoRepeat())
            ShowOriginal(false);
        event->accept();
        return;
    }
    if (!shiftKeyEvent(event))
        QAbstractScrollArea::keyReleaseEvent(event);
}

void CVelmoraView::focusOutEvent(QFocusEvent* event)
{
    // A key let go elsewhere never comes back here.
    ShowOriginal(false);
    // Switching away in the middle of a drag must not leave the pointer caught.
    releaseCursor();
    endPanCursor();
    QAbstractScrollArea::focusOutEvent(event);
}

// ---- printing and commands -------------------------------------------------

bool CVelmoraView::OnPreparePrinting(QPrinter& printer)
{
    QPrintDialog dialog(&printer, this);
    return dialog.exec() == QDialog::Accepted;
}

bool CVelmoraView::PrintView(QPrinter& printer, bool withDialog)
{
    if (withDialog && !OnPreparePrinting(printer))
        return false;
    QPainter painter;
    if (!painter.begin(&printer))
        return false;
    OnDraw(painter);
    return painter.end();
}

bool CVelmoraView::OnCmdMsg(int id)
{
    switch (id)
    {
    case ID_FILE_PRINT:
    case ID_FILE_PRINT_DIRECT:
    {
        // Screen resolution: one printer unit is one screen pixel, so the
        // page shows the picture at the size it has on the screen.
        QPrinter printer(QPrinter::ScreenResolution);
        PrintView(printer, id == ID_FILE_PRINT);
        return true;
    }
    case ID_VIEW_SELECTION_TINT:
        SetTintShown(!m_showTint);
        return true;
    case ID_FILE_PRINT_PREVIEW:
    {
        QPrinter printer(QPrinter::ScreenResolution);
        QPrintPreviewDialog preview(&printer, this);
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) { PrintView(*p, false); });
        preview.exec();
        return true;
    }
    default:
        return false;
    }
}

bool CVelmoraView::HasHandler(int id) const
{
    return id == ID_FILE_PRINT || id == ID_FILE_PRINT_DIRECT || id == ID_FILE_PRINT_PREVIEW
        || id == ID_VIEW_SELECTION_TINT;
}

bool CVelmoraView::OnUpdateCmdUI(CCmdUI& cmdUI)
{
    if (cmdUI.ID() != ID_VIEW_SELECTION_TINT)
        return false;
    cmdUI.SetCheck(m_showTint);
    return true;
}

// ---- the selection's display -------------------------------------------------

QRgb CVelmoraView::TintColour()
{
    return qPremultiply(qRgba(255, 40, 90, 96));
}

QRgb CVelmoraView::ExclusionTintColour()
{
    return qPremultiply(qRgba(30, 110, 255, 96));
}

QRgb CVelmoraView::HealTintColour()
{
    return qPremultiply(qRgba(255, 200, 0, 110));
}

void CVelmoraView::SetTintShown(bool shown)
{
    if (m_showTint == shown)
        return;
    m_showTint = shown;
    m_overlayValid = false;
    viewport()->update();
}

bool CVelmoraView::selectionShown() const
{
    return hasImage() && m_document->HasSelection();
}

bool CVelmoraView::overlayShown() const
{
    return selectionShown() || (hasImage() && (m_healStroke || m_document->HasExclusion()));
}

uint64_t CVelmoraView::overlayVersion() const
{
    // Every edit of any of the three masks moves their sum on by one.
    uint64_t version = 0;
    for (const CBitmap* mask : {m_document->SelectionMask.get(), m_document->ExclusionMask.get(), m_document->HealMask.get()})
        version += mask != nullptr ? mask->ChangeCount() : 0;
    return version;
}

// The overlay was built for this view of this mask: scroll, zoom, size,
// ants and selection shown; whether the masks moved on is the caller's.
bool CVelmoraView::overlayFitsView() const
{
    const CBitmap* mask = m_document != nullptr ? m_document->SelectionMask.get() : nullptr;
    const bool ants = m_document != nullptr && m_document->LassoCount <= 2;
    return m_overlayValid && mask != nullptr && m_overlay.size() == viewport()->size()
        && m_overlayScroll == GetScrollPosition() && m_overlayZoom == m_document->ZoomFactor
        && m_overlayMask == mask && m_overlayAnts == ants
        && m_overlaySelection == selectionShown() && (!ants || m_overlayPhase == m_antsPhase);
}

bool CVelmoraView::overlayCurrent() const
{
    return overlayFitsView() && m_overlayChanges == overlayVersion();
}

void CVelmoraView::rebuildOverlay(const QRect& clientRect)
{
    const QSize size = viewport()->size();
    QRect area = clientRect;
    if (m_overlay.size() != size || !m_overlayValid) {
        m_overlay = QImage(size, QImage::Format_ARGB32_Premultiplied);
        area = QRect(QPoint(0, 0), size);
    }
    area &= QRect(QPoint(0, 0), size);
    if (m_overlay.isNull() || area.isEmpty())
        return;
    for (int y = area.top(); y <= area.bottom(); ++y)
        std::memset(m_overlay.scanLine(y) + 4 * area.left(), 0, size_t(area.width()) * 4);

    const CVelmoraDoc& doc = *m_document;
    const CBitmap* maskBitmap = doc.SelectionMask.get();
    m_overlayValid = true;
    m_overlayScroll = GetScrollPosition();
    m_overlayZoom = doc.ZoomFactor;
    m_overlayMask = maskBitmap;
    m_overlayChanges = overlayVersion();
    m_overlayAnts = doc.LassoCount <= 2;
    m_overlayPhase = m_antsPhase;
    m_overlaySelection = selectionShown();
    if (!overlayShown() || maskBitmap == nullptr)
        return;
    const bool selected = m_overlaySelection;
    // Shared with the bitmap, not copied: nothing writes to it meanwhile.
    const QImage mask = maskBitmap->ToImage();
    if (mask.depth() != 8)
        return;
    const QSize zoomed = ZoomedImageSize();
    const QPoint scroll = m_overlayScroll;

    // The image column of every client column of the area and one on each
    // side, -1 beyond the picture; the same for rows as they come.
    const int columns = area.width() + 2;
    std::vector<int> imageColumn(static_cast<size_t>(columns));
    for (int k = 0; k < columns; ++k) {
        const int cx = area.left() - 1 + k;
        const int zx = cx + scroll.x();
        imageColumn[size_t(k)] = zx >= 0 && zx < zoomed.width()
            ? std::min(MapClientToImage(QPoint(cx, 0)).x(), mask.width() - 1) : -1;
    }
    auto imageRow = [&](int cy) {
        const int zy = cy + scroll.y();
        return zy >= 0 && zy < zoomed.height() ? std::min(MapClientToImage(QPoint(0, cy)).y(), mask.height() - 1) : -1;
    };
    std::vector<uint8_t> rows[3];
    for (auto& r : rows)
        r.resize(size_t(columns));
    auto sampleRow = [&](int cy, std::vector<uint8_t>& out) {
        const int iy = selected ? imageRow(cy) : -1;
        if (iy < 0) {
            std::fill(out.begin(), out.end(), 0);
            return;
        }
        const uchar* line = mask.constScanLine(iy);
        for (int k = 0; k < columns; ++k) {
            const int ix = imageColumn[size_t(k)];
            out[size_t(k)] = ix >= 0 && line[ix] != 0;
        }
    };
    sampleRow(area.top() - 1, rows[0]);
    sampleRow(area.top(), rows[1]);
    const bool ants = m_overlayAnts;
    const QRgb tint = m_showTint && m_tintAfterFill ? TintColour() : 0;
    // The no-sampling pixels and a healing stroke in progress, in tints of their own.
    const QImage excluded = doc.ExclusionMask ? doc.ExclusionMask->ToImage() : QImage();
    const QImage healing = doc.HealMask ? doc.HealMask->ToImage() : QImage();
    const bool showExcluded = excluded.size() == mask.size() && excluded.depth() == 8 && doc.HasExclusion();
    const bool showHealing = healing.size() == mask.size() && healing.depth() == 8;
    const QRgb excludedTint = ExclusionTintColour(), healTint = HealTintColour();
    const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0);
    for (int cy = area.top(); cy <= area.bottom(); ++cy) {
        const std::vector<uint8_t>& above = rows[(cy - area.top()) % 3];
        const std::vector<uint8_t>& here = rows[(cy - area.top() + 1) % 3];
        std::vector<uint8_t>& below = rows[(cy - area.top() + 2) % 3];
        sampleRow(cy + 1, below);
        QRgb* out = reinterpret_cast<QRgb*>(m_overlay.scanLine(cy)) + area.left();
        const int zy = cy + scroll.y();
        const int iy = imageRow(cy);
        if (iy >= 0 && (showExcluded || showHealing)) {
            const uchar* ex = showExcluded ? excluded.constScanLine(iy) : nullptr;
            const uchar* he = showHealing ? healing.constScanLine(iy) : nullptr;
            for (int k = 1; k + 1 < columns; ++k) {
                const int ix = imageColumn[size_t(k)];
                if (ix < 0)
                    continue;
                if (he && he[ix])
                    out[k - 1] = healTint;
                else if (ex && ex[ix])
                    out[k - 1] = excludedTint;
            }
        }
        for (int k = 1; k + 1 < columns; ++k) {
            if (!here[size_t(k)])
                continue;
            const bool edge = ants && (!above[size_t(k)] || !below[size_t(k)] || !here[size_t(k) - 1] || !here[size_t(k) + 1]);
            if (edge) {
                // Diagonal dashes of four, tied to the picture so they
                // scroll with it, moving one pixel a tick.
                const int zx = area.left() + k - 1 + scroll.x();
                out[k - 1] = ((zx + zy + 8 - m_overlayPhase) & 7) < 4 ? white : black;
            } else if (tint != 0) {
                out[k - 1] = tint;
            }
        }
    }
}

QImage CVelmoraView::SelectionOverlay()
{
    if (!overlayShown())
        return QImage();
    if (!overlayCurrent())
        rebuildOverlay(viewport()->rect());
    return m_overlay;
}

QRect CVelmoraView::imageRectToClient(const QRect& imageRect) const
{
    const QPoint a = MapImageToClient(imageRect.topLeft());
    const QPoint b = MapImageToClient(imageRect.bottomRight() + QPoint(1, 1));
    // One pixel more on each side: the neighbours' outline may change too.
    return QRect(a, b).normalized().adjusted(-2, -2, 2, 2) & viewport()->rect();
}

void CVelmoraView::onSelectionEdited(const QRect& imageRect)
{
    if (m_document == nullptr || m_document->SelectionMask == nullptr)
        return;
    if (!m_tintAfterFill) {
        // Editing the selection again shows it whole again.
        m_tintAfterFill = true;
        m_overlayValid = false;
    }
    // Only this edit since the overlay was built: redo just what it touched.
    const bool incremental = overlayShown() && overlayFitsView() && m_overlayChanges + 1 == overlayVersion();
    if (!incremental) {
        m_overlayValid = false;
        viewport()->update();
        return;
    }
    const QRect client = imageRectToClient(imageRect);
    rebuildOverlay(client);
    viewport()->update(client);
}

void CVelmoraView::updateAntsTimer()
{
    const bool run = selectionShown() && m_document->LassoCount <= 2 && !jobRunning();
    if (run && !m_antsTimer.isActive())
        m_antsTimer.start();
    else if (!run)
        m_antsTimer.stop();
}

void CVelmoraView::AdvanceAnts()
{
    if (!selectionShown()) {
        m_antsTimer.stop();
        return;
    }
    m_antsPhase = (m_antsPhase + 1) % 8;
    // Only where the selection is does anything move.
    viewport()->update(imageRectToClient(m_document->SelectionBounds()));
}

QRect CVelmoraView::BrushOutlineRect() const
{
    if (!m_brushPointer || !hasImage())
        return QRect();
    const int size = m_document->BrushSize;
    const QPoint pixel = MapClientToImage(*m_brushPointer);
    // The brush's centre as the stroke puts it: a pixel's centre for an odd
    // size, its top-left corner for an even one.
    const double offset = (size % 2) != 0 ? 0.5 : 0.0;
    const double z = zoomOf(m_document);
    const QPoint scroll = GetScrollPosition();
    const double cx = (pixel.x() + offset) * z - scroll.x();
    const double cy = (pixel.y() + offset) * z - scroll.y();
    const double radius = std::max(2.0, size * z / 2.0);
    const QRectF ring(cx - radius, cy - radius, 2 * radius, 2 * radius);
    return ring.toAlignedRect().adjusted(-3, -3, 3, 3);
}

void CVelmoraView::moveBrushOutline(std::optional<QPoint> point)
{
    const QRect before = BrushOutlineRect();
    m_brushPointer = point;
    const QRect after = BrushOutlineRect();
    if (before == after)
        return;
    if (!before.isEmpty())
        viewport()->update(before);
    if (!after.isEmpty())
        viewport()->update(after);
}
