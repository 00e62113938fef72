// CVelmoraView: the one editing view of the document. It shows the current
// image at the document's zoom in a scrolling area with the source
// rectangle's tracker over it, captures lasso and rectangle selections with an
// animated dashed outline, turns a finished selection into the two masks, and
// handles panning, wheel scrolling, cursors and printing. It owns no image
// data: every paint and every mouse handler reads the document's fields.
//
// The Qt event handlers only translate events into the handlers below
// (OnLButtonDown, OnMouseMove, ...), which take the key-state flags and the
// client point as the rest of the program thinks of them, so tests can drive
// either level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>

#include "CCmdTarget.h"
#include "CRectTracker.h"
#include "ObjectSelection.h"
#include "SelectionMasks.h"

class QPainter;
class QPrinter;
class QScrollBar;
class CVelmoraDoc;

class CVelmoraView : public QAbstractScrollArea, public CCmdTarget
{
    Q_OBJECT
    Q_DISABLE_COPY(CVelmoraView)
public:
    // Key-state flags of the mouse handlers.
    enum KeyStateFlags : unsigned
    {
        MK_LBUTTON = 0x0001,
        MK_RBUTTON = 0x0002,
        MK_SHIFT = 0x0004,
        MK_CONTROL = 0x0008,
        MK_MBUTTON = 0x0010,
        // Our own: the Alt key, which takes away from the selection.
        MK_ALT = 0x0200,
    };

    // What a drag with a selection tool does to the selection.
    enum class DragMode { New, Add, Subtract };

    static constexpr int OutlineTimerId = 1;
    static constexpr int OutlineTimerPeriodMs = 333;
    // A drag records at most this many vertices; the slots after them take
    // the closing vertex.
    static constexpr int MaxDragVertices = 7998;
    static constexpr int WheelDelta = 120;
    // While a fill job runs, the view repaints for a pan or a scroll at most
    // every JobRepaintIntervalMs, and a paint that took t ms waits at least
    // JobRepaintSpacing * t ms for the next: the picture does not change until
    // the job writes back, and a fast pointer at a high zoom would otherwise
    // spend the interface thread on repaints.
    static constexpr int JobRepaintIntervalMs = 50;
    static constexpr int JobRepaintSpacing = 40;

    explicit CVelmoraView(CVelmoraDoc* doc, QWidget* parent = nullptr);
    ~CVelmoraView() override;

    CVelmoraDoc* GetDocument() const { return m_document; }

    // Own state (all start at 0).
    int32_t outlineCounter = 0;   // running dash counter of the outline being drawn
    int32_t outlinePhase = 0;     // 0..7, dash phase of the animated outline
    QPoint panStartPoint;         // client point of the press that began a pan
    QPoint panStartScroll;        // scroll position at that press

    // Image <-> client mapping at the document's zoom and the current scroll
    // position; every coordinate conversion of the view goes through these.
    QPoint MapClientToImage(QPoint client) const;
    QPoint MapImageToClient(QPoint image) const;
    CRectTracker::Rect MapImageRectToClient(const SourceRectangle& image) const;
    SourceRectangle MapClientRectToImage(const CRectTracker::Rect& client) const;

    // The zoomed image size (0 x 0 without an image).
    QSize ZoomedImageSize() const;
    // Scroll state as set by the last OnUpdate: total, page and line steps.
    QPoint GetScrollPosition() const;
    QSize GetTotalSize() const { return m_totalSize; }
    QSize GetPageSize() const { return m_pageSize; }
    QSize GetLineSize() const { return m_lineSize; }
    // The client area: the viewport's rectangle.
    QRect GetClientRect() const;
    // Where the cursor is kept during a drag, in client pixels: the client
    // area cut down to the zoomed image, always from the top-left corner.
    QRect ConfinementRect() const;

    // Handlers.
    void OnUpdate();
    // Paints the whole client picture; painter is in client pixels.
    void OnDraw(QPainter& painter);
    void OnLButtonDown(unsigned flags, QPoint point);
    void OnLButtonUp(unsigned flags, QPoint point);
    void OnMouseMove(unsigned flags, QPoint point);
    void OnTimer(int id);
    bool OnMouseWheel(unsigned flags, int delta, QPoint point);
    // Shows the tracker's cursor while Shift is held over it; returns whether
    // it set a cursor (otherwise the arrow is shown).
    // flags: MK_SHIFT when the Shift key is down at that moment.
    bool OnSetCursor(unsigned flags, QPoint point);

    // Selection outline and masks.
    void DrawSelectionOutline();
    void PlotOutlinePixel(int x, int y);
    void FinishSelection(bool fromTracker);
    bool IsOutlineTimerActive() const { return m_outlineTimer.isActive(); }
    // The outline as drawn so far, client pixels, transparent elsewhere.
    const QImage& OutlineImage() const { return m_outlineImage; }

    // The selection as shown: a translucent tint over the selected pixels
    // and marching ants along the mask's boundary (every piece and hole),
    // at any zoom. While the selection is a plain polygon its own outline
    // stands in for the ants. After a fill the tint is left off, so the
    // result shows as it is, until the selection is edited again.
    bool IsTintShown() const { return m_showTint; }
    void SetTintShown(bool shown);
    bool IsAntsTimerActive() const { return m_antsTimer.isActive(); }
    // The overlay for the client area as it would be painted now (tests).
    QImage SelectionOverlay();
    // Where the brush's outline is drawn (client pixels), empty when hidden.
    QRect BrushOutlineRect() const;
    static QRgb TintColour();
    static QRgb ExclusionTintColour();
    static QRgb HealTintColour();
    // While held, the picture as it was opened is shown instead of the
    // current one (the \ key).
    bool IsShowingOriginal() const { return m_showOriginal; }
    void ShowOriginal(bool shown);
    // One step of the ants (the timer's tick): they move a pixel.
    void AdvanceAnts();

    // Printing: the screen picture through OnDraw, no page scaling.
    bool OnPreparePrinting(QPrinter& printer);
    // Prints on printer, asking first with the print dialog when withDialog.
    bool PrintView(QPrinter& printer, bool withDialog);

    // The sound of a rubber band; the default is the application's beep.
    void SetBeepHandler(std::function<void()> beep) { m_beep = std::move(beep); }

    // Commands: the print commands are the view's. They have no update
    // handler (CCmdTarget's answers none): they are always enabled.
    bool OnCmdMsg(int id) override;
    bool OnUpdateCmdUI(CCmdUI& cmdUI) override;
    bool HasHandler(int id) const override;

signals:
    // Emitted after every mouse release in the view (also after a tracker drag,
    // whose release the tracker consumes), so the shell can refresh the
    // enabling of its commands.
    void mouseReleased();
    // The \ key shows the picture as opened (true) or the current one again.
    void originalShown(bool shown);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    bool hasImage() const;
    void updateScrollBars();
    void pageScroll(QScrollBar* bar, int action, int page);
    void panTo(QPoint point);
    void shiftPress(QPoint point);
    void confineCursor();
    void releaseCursor();
    void wipeOutline();
    void extendSelectionOutline();
    // Walks the polyline segments that end at vertices first .. count-1
    // (first >= 1) into the outline image, then records count vertices and
    // the dash counter as drawn; returns the segments' bounding rectangle.
    QRect plotOutlineSegments(int first, int count);
    void refreshCursor();
    // Repaints the whole client area now, or, while a job runs, no sooner
    // than jobRepaintInterval() after the last paint.
    void invalidateClient();
    bool jobRunning() const;
    qint64 jobRepaintInterval() const;
    void onJobStarted();
    void flushJobRepaint();
    void applyPendingScroll();
    void onJobEnded(bool cancelled);
    // The four-way arrow of a pan, also over the wait cursor of a job.
    void showPanCursor();
    void setViewportCursor(Qt::CursorShape shape);
    void endPanCursor();
    // The event's point, held to the confinement rectangle while the cursor is confined.
    QPoint confinedPoint(const QMouseEvent* event) const;
    // Handles a Shift key press or release; false for any other key.
    bool shiftKeyEvent(QKeyEvent* event);
    unsigned flagsOf(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) const;
    DragMode dragModeOf(unsigned flags) const;
    // The selection's display: which pixels the overlay shows, rebuilt
    // whole when anything it depends on changed, or in part after a stroke.
    bool selectionShown() const;
    bool overlayShown() const;
    uint64_t overlayVersion() const;
    bool overlayFitsView() const;
    bool overlayCurrent() const;
    void rebuildOverlay(const QRect& clientRect);
    void onSelectionEdited(const QRect& imageRect);
    QRect imageRectToClient(const QRect& imageRect) const;
    void updateAntsTimer();
    void paintBrushSegment(QPoint from, QPoint to);
    void brushDot(QPoint point);
    void brushMove(QPoint point);
    void finishStroke();
    void moveBrushOutline(std::optional<QPoint> point);

    CVelmoraDoc* m_document = nullptr;
    QSize m_totalSize{0, 0};
    QSize m_pageSize{0, 0};
    QSize m_lineSize{0, 0};
    QTimer m_outlineTimer;
    QImage m_outlineImage;
    QRect m_outlineBounds;   // client area the outline touched since the last wipe
    // What the outline image holds: the polyline of the first m_drawnVertices
    // vertices at this phase, scroll and zoom (m_drawnVertices 0: nothing
    // reusable). A lasso move then only draws its new segment.
    int m_drawnVertices = 0;
    int32_t m_drawnCounter = 0;
    int32_t m_drawnPhase = 0;
    QPoint m_drawnScroll;
    float m_drawnZoom = 0.0f;
    bool m_cursorConfined = false;
    std::function<void()> m_beep;
    int m_wheelRemainder = 0;   // wheel motion too small to scroll yet
    // The outline stands still during a job; whether it moved before Run,
    // and whether it moves again afterwards (a press during the job ends it).
    bool m_outlineBeforeRun = false;
    bool m_outlineAfterRun = false;
    QTimer m_jobRepaintTimer;
    QElapsedTimer m_sinceLastPaint;
    qint64 m_lastPaintNs = 0;   // how long the last paint took
    std::optional<QPoint> m_pendingScroll;   // a pan's position not yet given to the scroll bars
    bool m_flushingRepaint = false;
    bool m_panOverridesCursor = false;   // our four-way arrow is on the override stack

    // The drag in progress with a selection tool, if any.
    bool m_selectionDrag = false;
    DragMode m_dragMode = DragMode::New;
    QPoint m_lastBrushPixel;
    bool m_showTint = true;
    // False from a finished fill until the selection is edited again: the
    // result is shown without the tint over it.
    bool m_tintAfterFill = true;
    QTimer m_antsTimer;
    int m_antsPhase = 0;
    QImage m_overlay;
    // What m_overlay was built for.
    QPoint m_overlayScroll;
    float m_overlayZoom = 0.0f;
    int m_overlayPhase = -1;
    uint64_t m_overlayChanges = ~uint64_t(0);
    const void* m_overlayMask = nullptr;
    bool m_overlayAnts = false;
    bool m_overlaySelection = false;
    bool m_healStroke = false;   // a healing stroke is being painted
    bool m_objectStroke = false;   // the object box's drag is a stroke, not a box
    bool m_objectForeground = false;   // that stroke marks sure object, not sure background
    std::vector<ObjectStroke> m_objectStrokes;
    bool m_showOriginal = false;
    QImage m_originalPicture;
    bool m_overlayValid = false;
    std::optional<QPoint> m_brushPointer;   // client point of the brush outline
};
