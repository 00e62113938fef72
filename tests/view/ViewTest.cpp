// The editing view driven as a user would: synthesized presses, moves,
// releases and wheel turns on the viewport of a view inside a stand-in main
// frame, offscreen. Expected values come from the mapping rules worked by
// hand, never from the code under test.
#include <functional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPaintEvent>
#include <QPainter>
#include <QPrinter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

#include "CommandIds.h"
#include "CursorClip.h"
#include "ViewTestSupport.h"

using namespace viewtest;

// The two rectangle structs are made metatypes so that addColumn, newRow and QFETCH can carry them
// through the data tables of rectangleMapping and rectangleMasks.
Q_DECLARE_METATYPE(SourceRectangle)
Q_DECLARE_METATYPE(CRectTracker::Rect)

namespace
{
// Exact comparison of the four fields, without normalising. Used inside QVERIFY2 together with
// describe, so that a failing check prints the rectangle that was actually found.
bool sameRect(const SourceRectangle& a, const SourceRectangle& b)
{
    return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

QString describe(const SourceRectangle& r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.X).arg(r.Y).arg(r.Width).arg(r.Height);
}

// Counts the paints of a widget.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    // Returning false lets the event go on to the widget, which therefore still paints normally
    // while it is being counted.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Sends one vertical wheel turn, in eighths of a degree, 120 to a notch. The pixel delta stays
// empty, so the view has only the angle to go by. sendEvent returns after the event was handled,
// so the caller can check the scroll position at once.
void sendWheel(QWidget* target, int delta, Qt::KeyboardModifiers modifiers)
{
    const QPointF pos(50, 50);
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// A move with no button held, but with modifiers. QTest::mouseMove takes no modifiers, so the
// cursor checks with Shift held need an event built by hand.
void sendHover(QWidget* target, QPoint pos, Qt::KeyboardModifiers modifiers)
{
    QMouseEvent event(QEvent::MouseMove, QPointF(pos), QPointF(target->mapToGlobal(pos)), Qt::NoButton,
                      Qt::NoButton, modifiers);
    QApplication::sendEvent(target, &event);
}

// Opens a 1000x800 pattern at `zoom` and scrolls to `scroll`; a failed open
// or a scroll position other than `scroll` fails the calling test.
void openZoomedAndScrolled(Harness& h, float zoom, QPoint scroll)
{
    // The check macros return from this helper only, not from the test that called it. Callers
    // therefore have to ask QTest::currentTestFailed() afterwards and return themselves.
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(zoom);
    h.scrollTo(scroll.x(), scroll.y());
    QCOMPARE(h.view->GetScrollPosition(), scroll);
}

// A rectangle drag: the anchor is the first move, so press and move there.
void dragRectangle(Harness& h, QPoint from, QPoint to)
{
    // The first point is the press, which records no vertex; the repeated one is the first move,
    // which sets the anchor. Dragging (100, 80) to (140, 120) thus gives a rectangle with exactly
    // those corners.
    h.drag({from, from, to});
}

// Runs a Shift-press at `press`; `during` runs inside the tracker's loop
// (moves, keys and the release are sent from there).
void shiftPress(Harness& h, QPoint press, const std::function<void()>& during)
{
    // The timer has to be queued before the press: with Shift held the press does not return until
    // the tracker's loop has ended, so anything after it would come too late. The callback must
    // send the release that ends the loop. It runs before mousePress returns, so locals it
    // captured by reference are still alive.
    QTimer::singleShot(0, during);
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::ShiftModifier, press);
}

// Checks both masks pixel by pixel. A selected pixel is 255 in SelectionMask and the others are 0.
// SourceMask works the other way round: 0 marks a pixel that may serve as a source, which means
// inside `source` and not selected, and 255 marks the rest. An empty QRect as `selected` contains
// no point, so it stands for no selection.
void checkMasksAgainstRule(const CVelmoraDoc& doc, const QRect& selected, const SourceRectangle& source)
{
    const QImage sel = doc.SelectionMask->ToImage();
    const QImage src = doc.SourceMask->ToImage();
    // May reach beyond the image. With {-40, -30, 130, 130} it covers columns -40 to 89, of which
    // the loop, starting at 0, visits 0 to 89.
    const QRect sourceRect(source.X, source.Y, source.Width, source.Height);
    // Mismatches are counted and compared once after the loops, so a wrong mask gives one message
    // with the number of bad pixels instead of stopping at the first.
    int wrongSel = 0;
    int wrongSrc = 0;
    for (int y = 0; y < sel.height(); ++y)
    {
        // Both masks are read as one byte per pixel, and the loop bounds come from the selection
        // mask alone, so the source mask must have the same size.
        const uchar* s = sel.constScanLine(y);
        const uchar* m = src.constScanLine(y);
        for (int x = 0; x < sel.width(); ++x)
        {
            const bool in = selected.contains(x, y);
            wrongSel += s[x] != (in ? 255 : 0);
            // Being selected wins over lying in the source rectangle: a pixel that is to be filled
            // must not be copied from.
            const bool allowed = sourceRect.contains(x, y) && !in;
            wrongSrc += m[x] != (allowed ? 0 : 255);
        }
    }
    QCOMPARE(wrongSel, 0);
    QCOMPARE(wrongSrc, 0);
}
} // namespace

// Each private slot is run as a test by Qt Test, once per row of the _data slot with the same name
// plus that suffix where there is one. Each test builds its own Harness, so no document or view
// state carries over from one to the next.
class ViewTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each test and each data row. The wheel tests expect three lines per notch, for
    // example 3 * 16 = 48 pixels, and the desktop's own setting could be another number.
    void init() { QApplication::setWheelScrollLines(3); }

    // ---- mapping and scroll sizes ----
    void clientToImage_data();
    void clientToImage();
    void imageToClient_data();
    void imageToClient();
    void rectangleMapping_data();
    void rectangleMapping();
    void scrollSizes_data();
    void scrollSizes();

    // ---- paint ----
    void paintAtZoomOneWithBands();
    void paintScrolledAtZoomFour();
    void paintWithoutImageShowsBackground();
    void failedOpenKeepsScrollSizes();
    void trackerOnlyForNonEmptySourceRect();

    // ---- selection capture ----
    void rectangleVerticesAnchorAtFirstMove();
    void lassoAddsVertexPerMove();
    void rectangleDragRepaintsOnlyItsOutlines();
    void lassoOutlineGrowsLikeAFullRedraw_data();
    void lassoOutlineGrowsLikeAFullRedraw();
    void tooShortDragsBuildNothing_data();
    void tooShortDragsBuildNothing();
    void lassoStopsAtVertexLimit();
    void releaseWithoutPressRebuilds();
    void dashPhases_data();
    void dashPhases();
    void outlineTimerTicks();
    void confinementKeepsVerticesInImage_data();
    void confinementKeepsVerticesInImage();

    // ---- masks ----
    void rectangleMasks_data();
    void rectangleMasks();
    void collinearLassoSelectsNothing();
    void selfIntersectingLassoUsesEvenOdd();
    void shiftDragMovesSourceRect();
    void shiftClickChangesNothing();
    void shiftDragEscapeCancels();
    void shiftDragResizeStopsAtMinimum();
    void rubberBandFlipsHandles();
    void rubberBandTouchingTheTracker_data();
    void rubberBandTouchingTheTracker();
    void shiftDragStaysInConfinement();

    // ---- navigation and cursors ----
    void panSmallerThanFrameResets();
    void panZoomedImage_data();
    void panZoomedImage();
    void wheelScrolls_data();
    void wheelScrolls();
    void wheelSmallDeltasAddUp();
    void wheelWithModifierOnlyRepaints_data();
    void wheelWithModifierOnlyRepaints();
    void pressWithMoveToolEndsAnimation();
    void cursors();
    void doubleClickIsAPress();
    void leavingTheWindowFreesThePointer();

    // ---- printing and commands ----
    void printDrawsTheScreenPicture();
    void printCommandsBelongToTheView();
    void mouseReleasedAfterEveryRelease();
};

// ---------------------------------------------------------------------------

void ViewTest::clientToImage_data()
{
    // The rule behind the rows is trunc((client + scroll) / zoom) for each axis.
    QTest::addColumn<float>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<QPoint>("client");
    QTest::addColumn<QPoint>("image");
    // 100 / 1.5 = 66.67 gives 66 and 7 / 1.5 = 4.67 gives 4: the fraction is cut off, not rounded.
    // Mapping 66 back gives 99, so the two directions are not exact inverses.
    QTest::newRow("zoom 1.5, x 100 -> 66") << 1.5f << QPoint(0, 0) << QPoint(100, 7) << QPoint(66, 4);
    QTest::newRow("zoom 4 scrolled 10, x 0 -> 2") << 4.0f << QPoint(10, 0) << QPoint(0, 0) << QPoint(2, 0);
    // x is (5 + 10) / 4 = 3.75, cut to 3, and y is (1 + 6) / 4 = 1.75, cut to 1.
    QTest::newRow("zoom 4 scrolled both") << 4.0f << QPoint(10, 6) << QPoint(5, 1) << QPoint(3, 1);
    // Below zoom 1 one client pixel stands for more than one image pixel: 7 / 0.75 = 9.33 gives 9
    // and 299 / 0.75 = 398.67 gives 398.
    QTest::newRow("zoom 0.75") << 0.75f << QPoint(0, 0) << QPoint(7, 299) << QPoint(9, 398);
    // A client x of -1 is outside the viewport but still over the image, since (-1 + 15) / 2 = 7.
    // Negative client coordinates must not be clamped before the scroll is added.
    QTest::newRow("zoom 2, left of the client") << 2.0f << QPoint(15, 0) << QPoint(-1, 3) << QPoint(7, 1);
    // -3 / 2 = -1.5 becomes -1, where rounding down would give -2, and -1 / 2 becomes 0. Points up
    // to a pixel left of or above the image can therefore map to row or column 0.
    QTest::newRow("negative truncates toward zero") << 2.0f << QPoint(0, 0) << QPoint(-3, -1) << QPoint(-1, 0);
    QTest::newRow("zoom 16 scrolled") << 16.0f << QPoint(100, 40) << QPoint(50, 50) << QPoint(9, 5);
    QTest::newRow("zoom 0.125") << 0.125f << QPoint(0, 0) << QPoint(9, 15) << QPoint(72, 120);
}

void ViewTest::clientToImage()
{
    QFETCH(float, zoom);
    QFETCH(QPoint, scroll);
    QFETCH(QPoint, client);
    QFETCH(QPoint, image);
    Harness h;
    openZoomedAndScrolled(h, zoom, scroll);
    // A failed check inside the helper only left the helper. Without this return the mapping would
    // be tested on a view in the wrong state and report a second, misleading failure.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(h.view->MapClientToImage(client), image);
}

void ViewTest::imageToClient_data()
{
    // The rule behind the rows is trunc(image * zoom) - scroll for each axis.
    QTest::addColumn<float>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<QPoint>("image");
    QTest::addColumn<QPoint>("client");
    // 3 * 4 - 10 = 2 is the left edge of the four client pixels that image column 3 covers. The
    // result names the top-left client pixel of an image pixel, not its centre.
    QTest::newRow("zoom 4 scrolled 10, column 3 -> 2") << 4.0f << QPoint(10, 0) << QPoint(3, 0) << QPoint(2, 0);
    QTest::newRow("zoom 1.5") << 1.5f << QPoint(0, 0) << QPoint(7, 3) << QPoint(10, 4);
    // -5 * 0.75 = -3.75 becomes -3, so truncation goes toward zero in this direction too. 9 * 0.75
    // = 6.75 becomes 6.
    QTest::newRow("zoom 0.75 negative") << 0.75f << QPoint(0, 0) << QPoint(-5, 9) << QPoint(-3, 6);
    // 5 * 2 - 15 = -5: a point scrolled out to the left gets a negative client position and is not
    // clamped to the viewport.
    QTest::newRow("zoom 2 scrolled past") << 2.0f << QPoint(15, 0) << QPoint(5, 2) << QPoint(-5, 4);
    QTest::newRow("zoom 16 scrolled") << 16.0f << QPoint(100, 40) << QPoint(9, 5) << QPoint(44, 40);
    // 201 * 0.75 = 150.75 is cut to 150, less 100 gives 50; 101 * 0.75 = 75.75 is cut to 75, less
    // 50 gives 25.
    QTest::newRow("zoom 0.75 scrolled") << 0.75f << QPoint(100, 50) << QPoint(201, 101) << QPoint(50, 25);
}

void ViewTest::imageToClient()
{
    QFETCH(float, zoom);
    QFETCH(QPoint, scroll);
    QFETCH(QPoint, image);
    QFETCH(QPoint, client);
    Harness h;
    openZoomedAndScrolled(h, zoom, scroll);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(h.view->MapImageToClient(image), client);
}

void ViewTest::rectangleMapping_data()
{
    // `back` is a column of its own because the way there and back does not restore the rectangle
    // at each zoom.
    QTest::addColumn<float>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<SourceRectangle>("image");
    QTest::addColumn<CRectTracker::Rect>("client");
    QTest::addColumn<SourceRectangle>("back");
    // The right edge is (-40 + 130) * 1.5 = 135 and the bottom (-30 + 130) * 1.5 = 150. No
    // fraction is lost, so the way back returns the same rectangle, negative origin included.
    QTest::newRow("zoom 1.5, negative origin") << 1.5f << QPoint(0, 0) << SourceRectangle{-40, -30, 130, 130}
                                               << CRectTracker::Rect{-60, -45, 135, 150}
                                               << SourceRectangle{-40, -30, 130, 130};
    // The size is the difference of the mapped corners: 12 - 3 = 9, not trunc(11 * 0.75) = 8.
    QTest::newRow("zoom 0.75, corners on their own") << 0.75f << QPoint(0, 0) << SourceRectangle{5, 7, 11, 13}
                                                     << CRectTracker::Rect{3, 5, 12, 15}
                                                     << SourceRectangle{4, 6, 12, 13};
    // Scroll moves the edges but not the size: 50 * 2 - 15 = 85 and (50 + 140) * 2 - 15 = 365 are
    // 280 apart, which is 140 image pixels at zoom 2.
    QTest::newRow("zoom 2 scrolled") << 2.0f << QPoint(15, 10) << SourceRectangle{50, 30, 140, 140}
                                     << CRectTracker::Rect{85, 50, 365, 330} << SourceRectangle{50, 30, 140, 140};
    // The right edge is 214 * 0.75 = 160.5, cut to 160, less 100 gives 60. On the way back the
    // origin becomes (50 + 100) / 0.75 = 200, one less than the 201 it started from.
    QTest::newRow("zoom 0.75 scrolled") << 0.75f << QPoint(100, 50) << SourceRectangle{201, 101, 13, 9}
                                        << CRectTracker::Rect{50, 25, 60, 32} << SourceRectangle{200, 100, 13, 9};
}

void ViewTest::rectangleMapping()
{
    QFETCH(float, zoom);
    QFETCH(QPoint, scroll);
    QFETCH(SourceRectangle, image);
    QFETCH(CRectTracker::Rect, client);
    QFETCH(SourceRectangle, back);
    Harness h;
    openZoomedAndScrolled(h, zoom, scroll);
    if (QTest::currentTestFailed())
        return;
    const CRectTracker::Rect mapped = h.view->MapImageRectToClient(image);
    QCOMPARE(mapped.left, client.left);
    QCOMPARE(mapped.top, client.top);
    QCOMPARE(mapped.right, client.right);
    QCOMPARE(mapped.bottom, client.bottom);
    // The way back does not map the corners on their own; it maps the origin and scales the size.
    // In the 0.75 row without scroll the client height 15 - 5 = 10 gives trunc(10 / 0.75) = 13,
    // while the mapped corners 20 and 6 would give 14. Both methods have to keep their own rule
    // for that row to hold.
    const SourceRectangle returned = h.view->MapClientRectToImage(mapped);
    QVERIFY2(sameRect(returned, back), qPrintable(describe(returned)));
}

void ViewTest::scrollSizes_data()
{
    // The total is the image size times the zoom, cut to whole pixels; a page is a tenth of the
    // total and a line a tenth of a page, each cut again.
    QTest::addColumn<QSize>("imageSize");
    QTest::addColumn<float>("zoom");
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QSize>("total");
    QTest::addColumn<QSize>("page");
    QTest::addColumn<QSize>("line");
    QTest::newRow("1000x800 at 2") << QSize(1000, 800) << 2.0f << QSize(600, 500) << QSize(2000, 1600)
                                   << QSize(200, 160) << QSize(20, 16);
    QTest::newRow("1001x801 at 0.75 truncates") << QSize(1001, 801) << 0.75f << QSize(600, 500) << QSize(750, 600)
                                                << QSize(75, 60) << QSize(7, 6);
    QTest::newRow("300x200 at 1 fits") << QSize(300, 200) << 1.0f << QSize(500, 400) << QSize(300, 200)
                                       << QSize(30, 20) << QSize(3, 2);
    // 333 * 1.5 = 499.5 becomes 499, then 49 and 4; 77 * 1.5 = 115.5 becomes 115, then 11 and 1.
    QTest::newRow("333x77 at 1.5") << QSize(333, 77) << 1.5f << QSize(500, 400) << QSize(499, 115)
                                   << QSize(49, 11) << QSize(4, 1);
}

void ViewTest::scrollSizes()
{
    QFETCH(QSize, imageSize);
    QFETCH(float, zoom);
    QFETCH(QSize, viewSize);
    QFETCH(QSize, total);
    QFETCH(QSize, page);
    QFETCH(QSize, line);
    Harness h(QSize(900, 700), viewSize);
    QVERIFY(h.open(patternImage(imageSize.width(), imageSize.height())));
    h.setZoom(zoom);
    QCOMPARE(h.view->ZoomedImageSize(), total);
    QCOMPARE(h.view->GetTotalSize(), total);
    QCOMPARE(h.view->GetPageSize(), page);
    QCOMPARE(h.view->GetLineSize(), line);
    // Read only after the zoom is set, because scroll bars that appear take room from the viewport
    // and so change how far it can scroll.
    const QSize client = h.vp()->size();
    // The range ends where the last image column meets the right edge of the viewport, and is 0
    // when the image fits.
    QCOMPARE(h.view->horizontalScrollBar()->maximum(), std::max(0, total.width() - client.width()));
    QCOMPARE(h.view->verticalScrollBar()->maximum(), std::max(0, total.height() - client.height()));
    QCOMPARE(h.view->horizontalScrollBar()->singleStep(), line.width());
    // A page click moves by the page step, not by the thumb's size.
    if (h.view->horizontalScrollBar()->maximum() > page.width())
    {
        h.view->horizontalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(h.view->GetScrollPosition().x(), page.width());
    }
}

// ---------------------------------------------------------------------------

void ViewTest::paintAtZoomOneWithBands()
{
    // The first size is the frame and the second the view. An image smaller than the view leaves a
    // band to its right and one below it.
    Harness h(QSize(900, 700), QSize(500, 400));
    QVERIFY(h.open(patternImage(300, 200)));
    QCOMPARE(h.vp()->size(), QSize(500, 400));
    QCOMPARE(h.view->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(h.view->verticalScrollBar()->maximum(), 0);
    // With this attribute Qt does not clear the viewport before a paint, so the view itself must
    // fill each pixel, the bands included. Otherwise stale content would stay there.
    QVERIFY(h.vp()->testAttribute(Qt::WA_OpaquePaintEvent));
    const QImage shot = h.grab();
    int wrongImage = 0;
    int wrongBand = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 500; ++x)
        {
            // The alpha byte is forced to opaque so that only the colour is compared, whatever the
            // grabbed image keeps in that byte.
            const QRgb got = shot.pixel(x, y) | 0xFF000000u;
            if (x < 300 && y < 200)
                wrongImage += got != patternPixel(x, y);
            else
                wrongBand += got != qRgb(255, 255, 255);
        }
    QCOMPARE(wrongImage, 0);
    QCOMPARE(wrongBand, 0);
}

void ViewTest::paintScrolledAtZoomFour()
{
    Harness h(QSize(900, 700), QSize(500, 400));
    QVERIFY(h.open(patternImage(300, 200)));
    h.setZoom(4.0f);
    h.scrollTo(10, 6);
    QCOMPARE(h.view->GetScrollPosition(), QPoint(10, 6));
    const QImage shot = h.grab();
    // Column trunc(10 / 4) = 2 and row trunc(6 / 4) = 1 land on the top-left
    // corner, each image pixel four client pixels wide.
    struct Probe
    {
        QPoint client;
        QPoint image;
    };
    // The painted pixel is trunc(scroll / zoom) + trunc(client / zoom). Client (41, 17) shows
    // column 2 + 10 = 12 and row 1 + 4 = 5. This differs from MapClientToImage where the scroll is
    // no multiple of the zoom: client 3 still shows column 2 here, while the mapping gives
    // trunc(13 / 4) = 3.
    const Probe probes[] = {{{0, 0}, {2, 1}}, {{3, 3}, {2, 1}}, {{4, 0}, {3, 1}}, {{4, 4}, {3, 2}},
                            {{41, 17}, {12, 5}}, {{400, 300}, {102, 76}}};
    for (const Probe& p : probes)
        QCOMPARE(shot.pixel(p.client) | 0xFF000000u, patternPixel(p.image.x(), p.image.y()));
}

void ViewTest::paintWithoutImageShowsBackground()
{
    Harness h(QSize(900, 700), QSize(400, 300));
    // Without an image the view leaves the clearing to Qt, which is why the background colour is
    // what shows. The attribute must therefore follow whether there is an image.
    QVERIFY(!h.vp()->testAttribute(Qt::WA_OpaquePaintEvent));
    const QColor background = h.vp()->palette().color(h.vp()->backgroundRole());
    const QImage shot = h.grab();
    int other = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            other += (shot.pixel(x, y) | 0xFF000000u) != (background.rgb() | 0xFF000000u);
    QCOMPARE(other, 0);
    QCOMPARE(h.view->GetTotalSize(), QSize(0, 0));
    // Presses, moves and wheel turns without an image change nothing.
    h.drag({{10, 10}, {50, 50}, {80, 20}});
    QCOMPARE(h.doc.LassoCount, 0);
    QVERIFY(!h.view->IsOutlineTimerActive());
    // OnMouseWheel returns false when a turn scrolls nothing, as it does here without an image.
    QVERIFY(!h.view->OnMouseWheel(0, -120, QPoint(5, 5)));
}

void ViewTest::failedOpenKeepsScrollSizes()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    QCOMPARE(h.view->GetTotalSize(), QSize(2000, 1600));
    // The file begins like a PNG but goes on with plain text, so reading it as a picture fails.
    const QString broken = h.dir.filePath(QStringLiteral("broken.png"));
    {
        // The inner block closes the file, and so writes its contents out, before the document
        // tries to open it.
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("\x89PNG\r\n\x1a\n this is not a picture");
    }
    QVERIFY(!h.doc.OnOpenDocument(broken));
    // A failed open still lets go of the image that was there before. The scroll sizes keep their
    // old values: 2000 x 1600 from the 1000 x 800 image at zoom 2.
    QVERIFY(h.doc.CurrentImage() == nullptr);
    QCOMPARE(h.view->GetTotalSize(), QSize(2000, 1600));
    // The released image is gone from the screen too.
    const QColor background = h.vp()->palette().color(h.vp()->backgroundRole());
    const QImage shot = h.grab();
    QCOMPARE(shot.pixel(10, 10) | 0xFF000000u, background.rgb() | 0xFF000000u);
    QCOMPARE(shot.pixel(300, 200) | 0xFF000000u, background.rgb() | 0xFF000000u);
}

void ViewTest::trackerOnlyForNonEmptySourceRect()
{
    Harness h(QSize(900, 700), QSize(500, 400));
    QVERIFY(h.open(patternImage(300, 200)));
    // A width of 0 is enough to make the rectangle empty although its height is 100. The picture
    // must then come out without a single changed pixel.
    h.doc.SourceRect = SourceRectangle{20, 20, 0, 100};
    QImage shot = h.grab();
    int changed = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            changed += (shot.pixel(x, y) | 0xFF000000u) != patternPixel(x, y);
    QCOMPARE(changed, 0);

    // Beyond the left and top edges: drawn, partly outside the client area.
    h.doc.SourceRect = SourceRectangle{-40, -30, 130, 130};
    shot = h.grab();
    // Read after the grab on purpose: the test sets SourceRect directly, and it is the painting
    // that brings the tracker's client rectangle into line with it.
    const CRectTracker::Rect r = h.doc.SourceTracker.m_rect;
    QCOMPARE(r.left, -40);
    QCOMPARE(r.top, -30);
    // -40 + 130 = 90 is the first column past the rectangle, so its last column is 89, the one
    // probed for the border below.
    QCOMPARE(r.right, 90);
    QCOMPARE(r.bottom, 100);
    // The bottom-right handle sits inside the corner and is solid black.
    for (int y = 94; y < 100; ++y)
        for (int x = 84; x < 90; ++x)
            QCOMPARE(shot.pixel(x, y) | 0xFF000000u, qRgb(0, 0, 0));
    // The right border is dotted black on white; the body is not painted over.
    for (int y = 10; y < 90; ++y)
    {
        const QRgb edge = shot.pixel(89, y) | 0xFF000000u;
        QVERIFY(edge == qRgb(0, 0, 0) || edge == qRgb(255, 255, 255));
    }
    QCOMPARE(shot.pixel(30, 40) | 0xFF000000u, patternPixel(30, 40));
}

// ---------------------------------------------------------------------------

void ViewTest::rectangleVerticesAnchorAtFirstMove()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 2;
    // The press at (3, 3) leaves the polygon empty. It must not become a corner, which is why it
    // differs from the first move.
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    QCOMPARE(h.doc.LassoCount, 0);
    QTest::mouseMove(h.vp(), QPoint(10, 20));
    QCOMPARE(h.doc.LassoCount, 1);
    QTest::mouseMove(h.vp(), QPoint(25, 12));
    QTest::mouseMove(h.vp(), QPoint(40, 5));
    // Later moves rewrite the four points after the anchor instead of adding to them, so the count
    // stays at 5 however long the drag goes on.
    QCOMPARE(h.doc.LassoCount, 5);
    // The order is the anchor, then the corner level with the anchor under the pointer, the
    // pointer, the corner below or above the anchor, and the anchor again. dashPhases relies on
    // this order when it walks the outline.
    const QPoint expected[] = {{10, 20}, {40, 20}, {40, 5}, {10, 5}, {10, 20}};
    for (int i = 0; i < 5; ++i)
        QCOMPARE(h.doc.LassoPoints[size_t(i)], expected[i]);
    QCOMPARE(h.vp()->cursor().shape(), Qt::CrossCursor);
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 5));
    // The release closes the polygon with a copy of the anchor.
    QCOMPARE(h.doc.LassoCount, 6);
    // The rectangle already ended on its anchor, so after the release the anchor stands at both
    // index 4 and index 5.
    QCOMPARE(h.doc.LassoPoints[5], QPoint(10, 20));
    QVERIFY(h.view->IsOutlineTimerActive());
}

namespace
{
// Collects what the viewport is asked to repaint.
class PaintRegions : public QObject
{
public:
    // Regions are added up because one update may arrive as more than one paint event.
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};
} // namespace

void ViewTest::rectangleDragRepaintsOnlyItsOutlines()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    // Paints still pending from the open are carried out here; the call further down does the same
    // for the first two moves. What the filter then records comes from the last move alone.
    QApplication::processEvents();
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QTest::mouseMove(h.vp(), QPoint(110, 110));
    QTest::mouseMove(h.vp(), QPoint(400, 300));
    QApplication::processEvents();
    PaintRegions regions;
    h.vp()->installEventFilter(&regions);
    // Shrinking: the old outline must go from the screen, the new one appear.
    QTest::mouseMove(h.vp(), QPoint(200, 150));
    QApplication::processEvents();
    h.vp()->removeEventFilter(&regions);
    // (400, 300), (400, 110), (110, 300) and (300, 110) lie on the old outline only. (200, 150)
    // and (150, 150) lie on the new one, inside the old rectangle, so invalidating just the old
    // border would not reach them.
    for (const QPoint p : {QPoint(400, 300), QPoint(400, 110), QPoint(110, 300), QPoint(300, 110), QPoint(200, 150),
                           QPoint(150, 150)})
        QVERIFY2(regions.painted.contains(p), qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
    // Away from both outlines nothing changed.
    QVERIFY(!regions.painted.contains(QPoint(550, 450)));
    // Left of and above both rectangles. Together with the point beyond the bottom-right corner
    // this catches a view that simply repaints itself whole.
    QVERIFY(!regions.painted.contains(QPoint(50, 50)));
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
}

void ViewTest::lassoAddsVertexPerMove()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.setZoom(2.0f);
    h.doc.ToolMode = 1;
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
    // The second point repeats the first to show that equal positions are not merged. At zoom 2
    // the odd client positions 61 and 81 are cut to image pixels 30 and 40.
    const QPoint moves[] = {{20, 20}, {20, 20}, {61, 20}, {61, 81}};
    for (const QPoint& p : moves)
        QTest::mouseMove(h.vp(), p);
    // Every move is a vertex, repeats included, in image pixels.
    QCOMPARE(h.doc.LassoCount, 4);
    QCOMPARE(h.doc.LassoPoints[0], QPoint(10, 10));
    QCOMPARE(h.doc.LassoPoints[1], QPoint(10, 10));
    QCOMPARE(h.doc.LassoPoints[2], QPoint(30, 10));
    QCOMPARE(h.doc.LassoPoints[3], QPoint(30, 40));
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(61, 81));
    // The release adds the closing vertex and no vertex for its own position.
    QCOMPARE(h.doc.LassoCount, 5);
}

void ViewTest::lassoOutlineGrowsLikeAFullRedraw_data()
{
    QTest::addColumn<float>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::newRow("zoom 1") << 1.0f << QPoint(0, 0);
    QTest::newRow("zoom 1.5 scrolled") << 1.5f << QPoint(37, 21);
    QTest::newRow("zoom 0.75") << 0.75f << QPoint(0, 0);
}

// During a lasso drag the outline grows by one segment per move, while DrawSelectionOutline draws
// it from the start. Both must give the same pixels, the dash pattern along the whole line
// included: a segment whose dashes began anew would show up here.
void ViewTest::lassoOutlineGrowsLikeAFullRedraw()
{
    QFETCH(float, zoom);
    QFETCH(QPoint, scroll);
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(zoom);
    h.scrollTo(scroll.x(), scroll.y());
    h.doc.ToolMode = 1;
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
    // A zigzag with short, long, repeated and steep steps.
    for (int i = 0; i < 60; ++i)
        QTest::mouseMove(h.vp(), QPoint(30 + 7 * i, 40 + (i % 2 ? 57 : 3) + (i % 5 == 0 ? 0 : i)));
    QCOMPARE(h.doc.LassoCount, 60);
    // Taken before the full redraw, which replaces what the drag has drawn.
    const QImage grown = h.view->OutlineImage();
    int drawn = 0;
    for (int y = 0; y < grown.height(); ++y)
        for (int x = 0; x < grown.width(); ++x)
            drawn += qAlpha(grown.pixel(x, y)) != 0;
    // Guards against a comparison that passes because both images are empty.
    QVERIFY(drawn > 500);
    h.view->DrawSelectionOutline();
    QCOMPARE(h.view->OutlineImage(), grown);
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
}

void ViewTest::tooShortDragsBuildNothing_data()
{
    QTest::addColumn<int>("tool");
    QTest::addColumn<int>("moves");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("runEnabled");
    // A click empties the polygon through its press, and with no move following it the count stays
    // 0.
    QTest::newRow("click with the rectangle") << 2 << 0 << 0 << false;
    QTest::newRow("click with the lasso") << 1 << 0 << 0 << false;
    // Two vertices enclose nothing, so the release adds no closing vertex and the count stays at
    // 2. The fill command is enabled all the same.
    QTest::newRow("lasso of two moves") << 1 << 2 << 2 << true;
    // The first move of a rectangle drag only stores the anchor; the other points would come with
    // a second move.
    QTest::newRow("rectangle with only its anchor") << 2 << 1 << 1 << false;
}

void ViewTest::tooShortDragsBuildNothing()
{
    QFETCH(int, tool);
    QFETCH(int, moves);
    QFETCH(int, count);
    QFETCH(bool, runEnabled);
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    // A real selection is made first so that the masks hold something that a too short drag could
    // wrongly erase.
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(60, 60), QPoint(120, 100));
    const QByteArray selectionBefore = maskBytes(*h.doc.SelectionMask);
    const QByteArray sourceBefore = maskBytes(*h.doc.SourceMask);
    // Makes sure there is something to lose: comparing with an all-zero mask would prove little.
    QVERIFY(selectionBefore.contains(char(255)));

    h.doc.ToolMode = tool;
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    for (int i = 0; i < moves; ++i)
        QTest::mouseMove(h.vp(), QPoint(20 + 10 * i, 15 + 5 * i));
    // Ends at (40, 30), away from the last move, to show that the position of the release does not
    // become a vertex.
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 30));

    QCOMPARE(h.doc.LassoCount, count);
    QCOMPARE(maskBytes(*h.doc.SelectionMask), selectionBefore);
    QCOMPARE(maskBytes(*h.doc.SourceMask), sourceBefore);
    // The masks survive, but SourceRect does not: the drag has emptied the old one and the release
    // computes no new one, so no tracker is shown either.
    QCOMPARE(h.doc.SourceRect.Width, 0);
    QCOMPARE(h.doc.SourceRect.Height, 0);
    QVERIFY(!h.view->IsOutlineTimerActive());
    // An explicit redraw, since no timer is running to trigger one. With too few vertices the
    // outline must come out fully transparent.
    h.view->DrawSelectionOutline();
    const QImage outline = h.view->OutlineImage();
    int drawn = 0;
    for (int y = 0; y < outline.height(); ++y)
        for (int x = 0; x < outline.width(); ++x)
            drawn += qAlpha(outline.pixel(x, y)) != 0;
    QCOMPARE(drawn, 0);
    CCmdUI run(ID_FILL_RUN);
    h.doc.OnUpdateCmdUI(run);
    QCOMPARE(run.IsEnabled(), runEnabled);
}

void ViewTest::lassoStopsAtVertexLimit()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 1;
    // The handlers are called directly, which spares thousands of synthesized events. The flag
    // tells OnMouseMove that the left button is held.
    h.view->OnLButtonDown(CVelmoraView::MK_LBUTTON, QPoint(50, 50));
    const int moves = 8100;
    // Spreads the points over x 20 to 269 and y 20 to 169, all inside the 300 x 200 image, with
    // neighbours that differ, so a vertex stored in the wrong slot is noticed.
    auto pointOf = [](int i) { return QPoint(20 + (i * 7) % 250, 20 + (i * 3) % 150); };
    for (int i = 0; i < moves; ++i)
        h.view->OnMouseMove(CVelmoraView::MK_LBUTTON, pointOf(i));
    // The drag limit lies below the size of the array, which leaves a slot for the closing vertex.
    QCOMPARE(h.doc.LassoCount, CVelmoraView::MaxDragVertices);
    QCOMPARE(h.doc.LassoPoints[7997], pointOf(7997));
    // The slot after the last kept vertex is only scratch for later moves.
    QCOMPARE(h.doc.LassoPoints[7998], pointOf(moves - 1));
    h.view->OnLButtonUp(0, pointOf(moves - 1));
    QCOMPARE(h.doc.LassoCount, 7999);
    // The closing vertex takes over the scratch slot, so the point left there by the last move is
    // not part of the finished polygon.
    QCOMPARE(h.doc.LassoPoints[7998], pointOf(0));
    // Releases without presses close it again until the array is full, and
    // never beyond.
    for (int i = 0; i < 5; ++i)
        h.view->OnLButtonUp(0, QPoint(5, 5));
    QCOMPARE(h.doc.LassoCount, CVelmoraDoc::MaxLassoPoints);
    // A move with the button held but no press must not write past the array.
    h.view->OnMouseMove(CVelmoraView::MK_LBUTTON, QPoint(7, 7));
    QCOMPARE(h.doc.LassoCount, CVelmoraDoc::MaxLassoPoints);
}

// A release rebuilds the selection from the polygon that is stored, whether or not a press came
// before it. SourceRect is the polygon's bounds widened by 50 image pixels on each side: 100 - 50
// = 50, 80 - 50 = 30, and 40 + 100 = 140 for both sizes.
void ViewTest::releaseWithoutPressRebuilds()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));
    QVERIFY(sameRect(h.doc.SourceRect, SourceRectangle{50, 30, 140, 140}));
    const int count = h.doc.LassoCount;
    // Put out of line with the polygon so that the rebuild can be seen.
    h.doc.SourceRect = SourceRectangle{1, 2, 3, 4};
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    QVERIFY2(sameRect(h.doc.SourceRect, SourceRectangle{50, 30, 140, 140}), qPrintable(describe(h.doc.SourceRect)));
    // The repeated release appends another closing vertex. It repeats the anchor and so adds no
    // area.
    QCOMPARE(h.doc.LassoCount, count + 1);
}

void ViewTest::dashPhases_data()
{
    QTest::addColumn<int>("ticks");
    QTest::newRow("phase 0") << 0;
    QTest::newRow("one tick") << 1;
    QTest::newRow("three ticks") << 3;
    QTest::newRow("eight ticks wrap to 0") << 8;
    QTest::newRow("eleven ticks") << 11;
}

void ViewTest::dashPhases()
{
    QFETCH(int, ticks);
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(10, 20), QPoint(40, 5));
    QCOMPARE(h.view->outlinePhase, 0);
    // With no tick to draw the outline, it is drawn explicitly; otherwise OnTimer both advances
    // the phase and draws.
    if (ticks == 0)
        h.view->DrawSelectionOutline();
    // Ticks are delivered by hand, so the phase does not depend on how fast the test runs.
    for (int i = 0; i < ticks; ++i)
        h.view->OnTimer(CVelmoraView::OutlineTimerId);
    // The pattern repeats every 8 pixels, so eleven ticks look like three.
    const int phase = ticks % 8;
    QCOMPARE(h.view->outlinePhase, phase);

    // The walk: right along y 20, up along x 40, left along y 5, down along x 10.
    std::vector<QPoint> path;
    // Each side leaves out its end point, which begins the next side, so no corner is counted
    // twice. The walk has 30 + 15 + 30 + 15 = 90 pixels.
    for (int x = 10; x < 40; ++x)
        path.emplace_back(x, 20);
    for (int y = 20; y > 5; --y)
        path.emplace_back(40, y);
    for (int x = 40; x > 10; --x)
        path.emplace_back(x, 5);
    for (int y = 5; y < 20; ++y)
        path.emplace_back(10, y);
    const QImage outline = h.view->OutlineImage();
    QVERIFY(!outline.isNull());
    for (size_t k = 0; k < path.size(); ++k)
    {
        // Four white pixels are followed by four black ones, and the phase shifts the start. In
        // phase 3 the first pixel is white (3) and the second already black (4). The count runs on
        // around the corners.
        const bool white = (phase + int(k)) % 8 < 4;
        const QRgb want = white ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
        const QRgb got = outline.pixel(path[k]);
        QVERIFY2(qAlpha(got) == 255 && (got | 0xFF000000u) == want,
                 qPrintable(QStringLiteral("pixel %1 at (%2, %3)").arg(k).arg(path[k].x()).arg(path[k].y())));
    }
    // Inside the rectangle and one pixel right of its corner the outline image stays transparent,
    // so the picture shows through and the line is one pixel wide.
    QCOMPARE(qAlpha(outline.pixel(25, 12)), 0);
    QCOMPARE(qAlpha(outline.pixel(41, 20)), 0);
    // The outline is shown over the picture.
    const QImage shot = h.grab();
    // Positions 0 and 4 are half a pattern apart, so one is white and the other black in each
    // phase. This shows that both colours reach the screen.
    QCOMPARE(shot.pixel(path[0]) | 0xFF000000u, outline.pixel(path[0]) | 0xFF000000u);
    QCOMPARE(shot.pixel(path[4]) | 0xFF000000u, outline.pixel(path[4]) | 0xFF000000u);
}

void ViewTest::outlineTimerTicks()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(10, 20), QPoint(40, 5));
    QVERIFY(h.view->IsOutlineTimerActive());
    // The release has already started the timer, so the first tick can come a little less than 333
    // ms after this clock starts. That is why the check asks for 600 ms and not the full 666.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(QTest::qWaitFor([&] { return h.view->outlinePhase == 2; }, 3000));
    // Two ticks of 333 ms each.
    QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
    // After a repaint wiped the outline the next tick draws it again.
    h.doc.UpdateAllViews();
    QVERIFY(QTest::qWaitFor([&] { return h.view->outlinePhase == 3; }, 3000));
    // In phase 3 the first pixel falls on pattern position 3, still white, and the next on
    // position 4, black.
    QCOMPARE(h.view->OutlineImage().pixel(10, 20) | 0xFF000000u, qRgb(255, 255, 255));
    QCOMPARE(h.view->OutlineImage().pixel(11, 20) | 0xFF000000u, qRgb(0, 0, 0));
}

void ViewTest::confinementKeepsVerticesInImage_data()
{
    QTest::addColumn<QSize>("imageSize");
    QTest::addColumn<float>("zoom");
    QTest::addColumn<bool>("scrollToEnd");
    QTest::addColumn<bool>("scrollMidway");
    QTest::addColumn<QPoint>("farCorner");   // the vertex for a push past the bottom-right, or (-1,-1)
    QTest::newRow("small image at 1") << QSize(300, 200) << 1.0f << false << false << QPoint(299, 199);
    QTest::newRow("zoom 2 scrolled to the end") << QSize(1000, 800) << 2.0f << true << false << QPoint(999, 799);
    // The size is 750 x 600 on screen, where 1001 * 0.75 = 750.75 lost its fraction. Here (-1, -1)
    // leaves the exact corner unchecked; the vertices only have to stay inside the image.
    QTest::newRow("zoom 0.75 odd size") << QSize(1001, 801) << 0.75f << false << false << QPoint(-1, -1);
    // 20 x 10 at zoom 16 is 320 x 160 on screen, smaller than the view, so the pointer has to stop
    // at the image and not at the edge of the viewport.
    QTest::newRow("zoom 16 small image") << QSize(20, 10) << 16.0f << false << false << QPoint(19, 9);
    // The view scrolls while the button is held, which moves other image pixels under the pointer.
    // The limits must still hold for the pushes that follow.
    QTest::newRow("scrolled during the drag") << QSize(1000, 800) << 2.0f << false << true << QPoint(999, 799);
}

void ViewTest::confinementKeepsVerticesInImage()
{
    QFETCH(QSize, imageSize);
    QFETCH(float, zoom);
    QFETCH(bool, scrollToEnd);
    QFETCH(bool, scrollMidway);
    QFETCH(QPoint, farCorner);
    Harness h;
    QVERIFY(h.open(patternImage(imageSize.width(), imageSize.height())));
    h.setZoom(zoom);
    if (scrollToEnd)
        h.scrollTo(h.view->horizontalScrollBar()->maximum(), h.view->verticalScrollBar()->maximum());
    h.doc.ToolMode = 1;
    // The pushes leave through the top-left corner, the right, the bottom, the left by a single
    // pixel, the top and the bottom-right corner. The last one is compared with farCorner.
    const QVector<QPoint> pushes = {{-50, -50}, {5000, 30}, {250, 9000}, {-1, 400}, {20, -3}, {9999, 9999}};
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    for (int i = 0; i < pushes.size(); ++i)
    {
        // Scrolls before the fourth of the six pushes, so both scroll positions are met within one
        // drag.
        if (scrollMidway && i == pushes.size() / 2)
            h.scrollTo(h.view->horizontalScrollBar()->maximum(), h.view->verticalScrollBar()->maximum());
        QTest::mouseMove(h.vp(), pushes[i]);
    }
    // A push past the edge is moved back onto the image, not dropped, so the number of vertices
    // equals the number of moves.
    QCOMPARE(h.doc.LassoCount, pushes.size());
    for (int i = 0; i < h.doc.LassoCount; ++i)
    {
        const QPoint v = h.doc.LassoPoints[size_t(i)];
        QVERIFY2(v.x() >= 0 && v.y() >= 0 && v.x() < imageSize.width() && v.y() < imageSize.height(),
                 qPrintable(QStringLiteral("vertex %1 at (%2, %3)").arg(i).arg(v.x()).arg(v.y())));
    }
    if (farCorner.x() >= 0)
        QCOMPARE(h.doc.LassoPoints[size_t(pushes.size() - 1)], farCorner);
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(9999, 9999));
    // GetClipCursor returns false when no confinement is in force. The release must lift it, or
    // the pointer would stay locked to the image.
    QRect clip;
    QVERIFY(!GetClipCursor(&clip));
}

// ---------------------------------------------------------------------------

void ViewTest::rectangleMasks_data()
{
    // `from`, `to` and `source` are image pixels. The zoom is 1, so the test only has to subtract
    // the scroll to get client positions.
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<SourceRectangle>("source");
    QTest::newRow("interior") << QPoint(100, 80) << QPoint(140, 120) << QPoint(0, 0)
                              << SourceRectangle{50, 30, 140, 140};
    // 10 - 50 = -40 and 20 - 50 = -30 are kept: the rectangle may begin left of or above the
    // image, and its size stays 30 + 100 = 130.
    QTest::newRow("near the top-left corner") << QPoint(10, 20) << QPoint(40, 50) << QPoint(0, 0)
                                              << SourceRectangle{-40, -30, 130, 130};
    // The right side, on the other hand, is cut at the image: 980 + 50 = 1030 becomes 1000, which
    // leaves a width of 100 from 900.
    QTest::newRow("20 pixels from the right edge") << QPoint(950, 100) << QPoint(980, 140) << QPoint(400, 0)
                                                   << SourceRectangle{900, 50, 100, 140};
    QTest::newRow("dragged up and left") << QPoint(140, 120) << QPoint(100, 80) << QPoint(0, 0)
                                         << SourceRectangle{50, 30, 140, 140};
}

void ViewTest::rectangleMasks()
{
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QPoint, scroll);
    QFETCH(SourceRectangle, source);
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.scrollTo(scroll.x(), scroll.y());
    QCOMPARE(h.view->GetScrollPosition(), scroll);
    h.doc.ToolMode = 2;
    dragRectangle(h, from - scroll, to - scroll);
    QVERIFY2(sameRect(h.doc.SourceRect, source), qPrintable(describe(h.doc.SourceRect)));
    // Columns min..max-1 and rows min..max-1, whichever way it was dragged.
    const QRect selected(QPoint(std::min(from.x(), to.x()), std::min(from.y(), to.y())),
                         QPoint(std::max(from.x(), to.x()) - 1, std::max(from.y(), to.y()) - 1));
    checkMasksAgainstRule(h.doc, selected, source);
    // The tracker shows SourceRect in client pixels, also beyond the image.
    QCOMPARE(h.doc.SourceTracker.m_rect.left, source.X - scroll.x());
    // At zoom 1 the client position is the image position less the scroll, and it is not clamped
    // at the edges of the viewport or of the image.
    QCOMPARE(h.doc.SourceTracker.m_rect.top, source.Y - scroll.y());
    QCOMPARE(h.doc.SourceTracker.m_rect.right, source.X + source.Width - scroll.x());
    QCOMPARE(h.doc.SourceTracker.m_rect.bottom, source.Y + source.Height - scroll.y());
}

// Vertices on one line enclose no pixel, yet the polygon is long enough to be built. The selection
// mask ends up empty, while SourceRect still gets the bounds plus the margin: 10 - 50 = -40, and
// 30 + 100 = 130.
void ViewTest::collinearLassoSelectsNothing()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 1;
    h.drag({{5, 5}, {10, 10}, {20, 20}, {30, 30}, {40, 40}});
    QCOMPARE(h.doc.LassoCount, 5);
    QVERIFY(!maskBytes(*h.doc.SelectionMask).contains(char(255)));
    QVERIFY2(sameRect(h.doc.SourceRect, SourceRectangle{-40, -40, 130, 130}), qPrintable(describe(h.doc.SourceRect)));
    // The empty QRect says that nothing is selected, so the part of SourceRect inside the image
    // must be allowed as a source without a gap.
    checkMasksAgainstRule(h.doc, QRect(), h.doc.SourceRect);
}

// A pixel is selected when a line from it to the outside crosses the outline an odd number of
// times. Areas that are circled twice are therefore holes.
void ViewTest::selfIntersectingLassoUsesEvenOdd()
{
    struct Case
    {
        const char* name;
        QVector<QPoint> lasso;
        QVector<QPoint> selected;
        QVector<QPoint> unselected;
    };
    // In the figure eight the lines cross at (150, 150), which leaves a triangle left and right of
    // it, while the areas above and below are outside. In the second case (200, 120) lies within
    // both loops and (120, 120) only within the outer one.
    const Case cases[] = {
        {"figure eight", {{100, 100}, {200, 200}, {200, 100}, {100, 200}}, {{120, 150}, {180, 150}},
         {{150, 110}, {150, 190}, {90, 150}}},
        {"circled twice", {{100, 50}, {300, 50}, {300, 190}, {100, 190}, {100, 50}, {150, 90}, {250, 90}, {250, 150},
                           {150, 150}, {150, 90}},
         {{120, 120}, {280, 70}, {200, 170}}, {{200, 120}, {160, 100}, {50, 50}}},
    };
    for (const Case& c : cases)
    {
        Harness h;
        QVERIFY(h.open(patternImage(400, 250)));
        h.doc.ToolMode = 1;
        // The press adds no vertex, so a dummy point goes first; without it the first corner of
        // the shape would be lost.
        QVector<QPoint> points = {QPoint(1, 1)};
        points += c.lasso;
        h.drag(points);
        for (const QPoint& p : c.selected)
        {
            // A selected pixel is 255 in both masks: it is to be filled and must not serve as a
            // source.
            QVERIFY2(maskAt(*h.doc.SelectionMask, p.x(), p.y()) == 255, c.name);
            QVERIFY2(maskAt(*h.doc.SourceMask, p.x(), p.y()) == 255, c.name);
        }
        for (const QPoint& p : c.unselected)
        {
            QVERIFY2(maskAt(*h.doc.SelectionMask, p.x(), p.y()) == 0, c.name);
            // Inside SourceRect an unselected pixel may serve as a source.
            QVERIFY2(maskAt(*h.doc.SourceMask, p.x(), p.y()) == 0, c.name);
        }
    }
}

void ViewTest::shiftDragMovesSourceRect()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    h.doc.ToolMode = 2;
    // The margin of 50 is counted in image pixels, not on screen: 50 - 50 = 0, 40 - 50 = -10, and
    // 20 + 100 = 120 at zoom 2.
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));   // image (50, 40) to (70, 60)
    QVERIFY2(sameRect(h.doc.SourceRect, SourceRectangle{0, -10, 120, 120}), qPrintable(describe(h.doc.SourceRect)));
    const QByteArray selectionBefore = maskBytes(*h.doc.SelectionMask);
    const int countBefore = h.doc.LassoCount;
    QSignalSpy released(h.view, &CVelmoraView::mouseReleased);

    // The pointer travels 30 client pixels to the right, which is 15 image pixels at zoom 2.
    // SourceRect thus moves from x 0 to 15 and keeps its size.
    shiftPress(h, QPoint(120, 100), [&] {
        QTest::mouseMove(h.vp(), QPoint(135, 100));
        QTest::mouseMove(h.vp(), QPoint(150, 100));
        QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(150, 100));
    });

    QVERIFY2(sameRect(h.doc.SourceRect, SourceRectangle{15, -10, 120, 120}), qPrintable(describe(h.doc.SourceRect)));
    QCOMPARE(maskBytes(*h.doc.SelectionMask), selectionBefore);
    // The selection stays where it is and only the allowed source area moves with the rectangle,
    // so the source mask must have been rebuilt for the new place.
    checkMasksAgainstRule(h.doc, QRect(50, 40, 20, 20), h.doc.SourceRect);
    // The tracker took the release: only the tracker's own FinishSelection
    // appended a closing vertex, no release ran another.
    QCOMPARE(h.doc.LassoCount, countBefore + 1);
    QVERIFY(h.view->IsOutlineTimerActive());
    // The signal must still be sent exactly once, although the tracker's loop took the release.
    QCOMPARE(released.count(), 1);
    QRect clip;
    QVERIFY(!GetClipCursor(&clip));
}

void ViewTest::shiftClickChangesNothing()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));   // image (50, 40) to (70, 60)
    // Make the source mask differ from what the tracker would rebuild: image
    // pixel (10, 10) lies inside SourceRect {0, -10, 120, 120} and outside the
    // selection, so a rebuild would make it 0 again.
    QCOMPARE(maskAt(*h.doc.SourceMask, 10, 10), 0);
    {
        BitmapData data;
        // Only the one pixel is locked, so Scan0 points at (10, 10) itself and a single byte is
        // written.
        QCOMPARE(h.doc.SourceMask->LockBits(QRect(10, 10, 1, 1), ImageLockModeWrite, PixelFormat8bppIndexed, &data),
                 Status::Ok);
        static_cast<uchar*>(data.Scan0)[0] = 255;
        QCOMPARE(h.doc.SourceMask->UnlockBits(&data), Status::Ok);
    }
    QCOMPARE(maskAt(*h.doc.SourceMask, 10, 10), 255);
    const SourceRectangle before = h.doc.SourceRect;
    const QByteArray selectionBefore = maskBytes(*h.doc.SelectionMask);
    const QByteArray sourceBefore = maskBytes(*h.doc.SourceMask);
    // The release comes at the place of the press. A drag without movement must not count as a
    // change and must not rebuild the masks.
    shiftPress(h, QPoint(120, 100),
               [&] { QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(120, 100)); });
    QVERIFY(sameRect(h.doc.SourceRect, before));
    QCOMPARE(maskBytes(*h.doc.SelectionMask), selectionBefore);
    QCOMPARE(maskBytes(*h.doc.SourceMask), sourceBefore);
}

void ViewTest::shiftDragEscapeCancels()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));
    const SourceRectangle before = h.doc.SourceRect;
    const CRectTracker::Rect trackerBefore = h.doc.SourceTracker.m_rect;
    const QByteArray sourceBefore = maskBytes(*h.doc.SourceMask);
    const int countBefore = h.doc.LassoCount;
    // The move and the release after Escape must have no effect, as the drag has ended by then.
    shiftPress(h, QPoint(120, 100), [&] {
        QTest::mouseMove(h.vp(), QPoint(200, 160));
        QTest::keyClick(h.vp(), Qt::Key_Escape);
        QTest::mouseMove(h.vp(), QPoint(260, 190));
        QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(260, 190));
    });
    QVERIFY(sameRect(h.doc.SourceRect, before));
    QVERIFY(h.doc.SourceTracker.m_rect == trackerBefore);
    QCOMPARE(maskBytes(*h.doc.SourceMask), sourceBefore);
    // An unchanged count shows that the cancelled drag did not run FinishSelection, which would
    // have appended a closing vertex.
    QCOMPARE(h.doc.LassoCount, countBefore);
}

void ViewTest::shiftDragResizeStopsAtMinimum()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));
    const CRectTracker::Rect r = h.doc.SourceTracker.m_rect;   // (0, -20) to (240, 220)
    // Two pixels inside the corner, since the right and bottom edges themselves no longer belong
    // to the rectangle. The hit test below confirms that this is the handle; elsewhere the drag
    // would move the body instead of resizing it.
    const QPoint handle(r.right - 2, r.bottom - 2);
    QCOMPARE(h.doc.SourceTracker.HitTest(handle), int(CRectTracker::hitBottomRight));
    shiftPress(h, handle, [&] {
        QTest::mouseMove(h.vp(), QPoint(5, 5));
        QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(5, 5));
    });
    // Dragging the bottom-right corner to (5, 5) would leave a few pixels or turn the rectangle
    // inside out. The size stops at 50 client pixels, which is 25 image pixels at zoom 2, so the
    // limit is on the screen size.
    QCOMPARE(h.doc.SourceTracker.m_rect.right - h.doc.SourceTracker.m_rect.left, 50);
    QCOMPARE(h.doc.SourceTracker.m_rect.bottom - h.doc.SourceTracker.m_rect.top, 50);
    QCOMPARE(h.doc.SourceRect.Width, 25);
    QCOMPARE(h.doc.SourceRect.Height, 25);
}

// A Shift-drag that starts outside the tracker spans a band. When the band crosses the tracker,
// the handles change between inside and outside; a beep follows each band that has a size,
// crossing or not.
void ViewTest::rubberBandFlipsHandles()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));   // tracker (50, 30) to (190, 170)
    int beeps = 0;
    // Replaces the sound with a counter.
    h.view->SetBeepHandler([&] { ++beeps; });
    const int countBefore = h.doc.LassoCount;
    const SourceRectangle before = h.doc.SourceRect;
    // The end point is captured by value, the rest by reference.
    auto band = [&](QPoint a, QPoint b) {
        shiftPress(h, a, [&, b] {
            QTest::mouseMove(h.vp(), b);
            QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, b);
        });
    };
    const int inside = CRectTracker::resizeInside;
    const int outside = CRectTracker::resizeOutside;
    QCOMPARE(h.doc.SourceTracker.m_nStyle & (inside | outside), inside);

    // Spans (150, 150) to (400, 400) and so covers the tracker's bottom-right part. Starting at
    // the lower right shows that the direction of the drag does not matter.
    band(QPoint(400, 400), QPoint(150, 150));   // across the tracker, dragged up-left
    QCOMPARE(beeps, 1);
    QCOMPARE(h.doc.SourceTracker.m_nStyle & (inside | outside), outside);
    QVERIFY(h.doc.SourceTracker.m_nStyle & CRectTracker::dottedLine);

    // Overlaps the tracker only between (50, 30) and (60, 40). A small overlap is enough, and a
    // second crossing brings the handles back inside.
    band(QPoint(10, 10), QPoint(60, 40));
    QCOMPARE(beeps, 2);
    QCOMPARE(h.doc.SourceTracker.m_nStyle & (inside | outside), inside);

    band(QPoint(400, 400), QPoint(450, 420));   // clear of the tracker
    QCOMPARE(beeps, 3);
    QCOMPARE(h.doc.SourceTracker.m_nStyle & (inside | outside), inside);

    // Pressed and released at one point: this band has no size, so there is neither a beep nor a
    // flip.
    band(QPoint(400, 400), QPoint(400, 400));   // no rectangle at all
    QCOMPARE(beeps, 3);

    // The band touched nothing else.
    QVERIFY(sameRect(h.doc.SourceRect, before));
    QCOMPARE(h.doc.LassoCount, countBefore);
    QVERIFY(h.view->IsOutlineTimerActive());
}

// Rectangles that only share an edge or a corner do not intersect: a band
// that ends on the tracker's edge leaves its handles where they are, one
// that reaches a pixel further flips them.
void ViewTest::rubberBandTouchingTheTracker_data()
{
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<bool>("flips");
    // The tracker covers (50, 30) to (190, 170), right and bottom excluded.
    QTest::newRow("touches the right edge") << QPoint(250, 150) << QPoint(190, 100) << false;
    QTest::newRow("touches the left edge") << QPoint(0, 150) << QPoint(50, 100) << false;
    QTest::newRow("touches the top edge") << QPoint(100, 0) << QPoint(150, 30) << false;
    QTest::newRow("touches the bottom edge") << QPoint(100, 230) << QPoint(150, 170) << false;
    QTest::newRow("touches the bottom-right corner") << QPoint(250, 230) << QPoint(190, 170) << false;
    QTest::newRow("touches the top-left corner") << QPoint(1, 1) << QPoint(50, 30) << false;   // (0, 0) would mean the centre to QTest
    // The band now begins at column 189, the tracker's last, so they share one column. The row
    // that ends at 190 shares none.
    QTest::newRow("one column over the right edge") << QPoint(250, 150) << QPoint(189, 100) << true;
    QTest::newRow("one row over the top edge") << QPoint(100, 0) << QPoint(150, 31) << true;
    // The band covers columns 0 to 50 and rows 169 to 229. It shares just the pixel (50, 169) with
    // the tracker, which is enough to flip.
    QTest::newRow("one pixel over the bottom-left corner") << QPoint(0, 230) << QPoint(51, 169) << true;
}

void ViewTest::rubberBandTouchingTheTracker()
{
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(bool, flips);
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));
    const CRectTracker::Rect tracker = h.doc.SourceTracker.m_rect;
    // The QRects only bundle the four edges into one comparison. Both sides are built the same
    // way, so it does not matter that QRect counts its bottom-right point as inside.
    QCOMPARE(QRect(QPoint(tracker.left, tracker.top), QPoint(tracker.right, tracker.bottom)),
             QRect(QPoint(50, 30), QPoint(190, 170)));
    // The press has to miss the tracker, or the drag would move or resize it and no band would be
    // drawn.
    QCOMPARE(h.doc.SourceTracker.HitTest(from), int(CRectTracker::hitNothing));
    int beeps = 0;
    h.view->SetBeepHandler([&] { ++beeps; });
    const int inside = CRectTracker::resizeInside;
    const int outside = CRectTracker::resizeOutside;
    QCOMPARE(h.doc.SourceTracker.m_nStyle & (inside | outside), inside);

    shiftPress(h, from, [&] {
        QTest::mouseMove(h.vp(), to);
        QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, to);
    });
    // The beep comes in both cases; only the handle style tells whether the two rectangles met.
    QCOMPARE(beeps, 1);
    QCOMPARE(h.doc.SourceTracker.m_nStyle & (inside | outside), flips ? outside : inside);
    QVERIFY(h.doc.SourceTracker.m_rect == tracker);
}

void ViewTest::shiftDragStaysInConfinement()
{
    // 300 x 200 at zoom 1 in a larger view: the pointer stays on the image,
    // so the tracker's body cannot be dragged further than that allows.
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));   // tracker (50, 30) to (190, 170)
    shiftPress(h, QPoint(120, 100), [&] {
        QTest::mouseMove(h.vp(), QPoint(5000, 5000));
        QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(5000, 5000));
    });
    // The pointer stopped at (299, 199): the body moved by (179, 99).
    QCOMPARE(h.doc.SourceTracker.m_rect.left, 50 + 179);
    QCOMPARE(h.doc.SourceTracker.m_rect.top, 30 + 99);
    // The moved rectangle reaches x 369 and y 269, past the 300 x 200 image, and keeps its size of
    // 140. It is not cut at the right edge as a newly drawn selection is.
    QVERIFY2(sameRect(h.doc.SourceRect, SourceRectangle{229, 129, 140, 140}), qPrintable(describe(h.doc.SourceRect)));
    QRect clip;
    QVERIFY(!GetClipCursor(&clip));
}

// ---------------------------------------------------------------------------

void ViewTest::panSmallerThanFrameResets()
{
    // Wider than the view (600) but narrower than the frame (900).
    Harness h(QSize(900, 700), QSize(600, 500));
    QVERIFY(h.open(patternImage(700, 300)));
    QVERIFY(h.view->horizontalScrollBar()->maximum() > 0);
    QCOMPARE(h.view->verticalScrollBar()->maximum(), 0);
    h.scrollTo(50, 0);
    h.doc.ToolMode = 0;
    // Panning depends on the frame, not on the view. The zoomed image, 700 wide, fits the frame's
    // 900, so moves set the scroll position back to (0, 0) although the view could scroll.
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 100));
    QTest::mouseMove(h.vp(), QPoint(250, 100));
    QCOMPARE(h.vp()->cursor().shape(), Qt::SizeAllCursor);
    QCOMPARE(h.view->GetScrollPosition(), QPoint(0, 0));
    QTest::mouseMove(h.vp(), QPoint(100, 90));
    QCOMPARE(h.view->GetScrollPosition(), QPoint(0, 0));
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 90));
    // The wheel still moves it: three lines of 700 / 10 / 10 = 7.
    QVERIFY(h.view->OnMouseWheel(0, -120, QPoint(10, 10)));
    QCOMPARE(h.view->GetScrollPosition(), QPoint(21, 0));
    // And the scroll bar.
    h.view->horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // One more line of 7 takes it from 21 to 28. The reset belongs to the pan alone, so the wheel
    // and the scroll bar can still reach the hidden part.
    QCOMPARE(h.view->GetScrollPosition(), QPoint(28, 0));
}

void ViewTest::panZoomedImage_data()
{
    // The image follows the pointer: the expected position is startScroll + press - move, held
    // within the scroll range.
    QTest::addColumn<QPoint>("startScroll");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<QPoint>("expected");   // (-1) for an axis: clamp to its maximum
    QTest::newRow("left by 50 from 40") << QPoint(40, 0) << QPoint(200, 150) << QPoint(150, 150) << QPoint(90, 0);
    // 300 + 200 - 260 = 240 and 200 + 150 - 190 = 160: a pointer moving right and down lowers the
    // scroll position.
    QTest::newRow("right and down") << QPoint(300, 200) << QPoint(200, 150) << QPoint(260, 190) << QPoint(240, 160);
    // 40 - 300 and 30 - 250 are both negative and stop at 0.
    QTest::newRow("clamped at the start") << QPoint(40, 30) << QPoint(200, 150) << QPoint(500, 400) << QPoint(0, 0);
    QTest::newRow("clamped at the end") << QPoint(40, 30) << QPoint(200, 150) << QPoint(-5000, -5000)
                                        << QPoint(-1, -1);
}

void ViewTest::panZoomedImage()
{
    QFETCH(QPoint, startScroll);
    QFETCH(QPoint, press);
    QFETCH(QPoint, move);
    QFETCH(QPoint, expected);
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);   // 2000 x 1600, larger than the 900 x 700 frame
    h.scrollTo(startScroll.x(), startScroll.y());
    QCOMPARE(h.view->GetScrollPosition(), startScroll);
    h.doc.ToolMode = 0;
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, press);
    QTest::mouseMove(h.vp(), move);
    // The maximum depends on the viewport left beside the scroll bars, so it is read from the bars
    // instead of being written into the table.
    const QPoint want(expected.x() < 0 ? h.view->horizontalScrollBar()->maximum() : expected.x(),
                      expected.y() < 0 ? h.view->verticalScrollBar()->maximum() : expected.y());
    QCOMPARE(h.view->GetScrollPosition(), want);
    // A pan records no polygon.
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, move);
    QCOMPARE(h.doc.LassoCount, 0);
}

void ViewTest::wheelScrolls_data()
{
    // A notch of 120 scrolls three lines of 16 pixels, 48 in all. A negative delta scrolls down.
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("expected");
    // 1000 x 800 at zoom 2: line 16, page 160 vertically.
    QTest::newRow("one notch back") << -120 << 100 << 148;
    QTest::newRow("one notch forward") << 120 << 100 << 52;
    // Five notches would be 15 lines or 240 pixels, but one turn is limited to a page of 160: 100
    // + 160 = 260.
    QTest::newRow("five notches capped at a page") << -600 << 100 << 260;
    QTest::newRow("five notches forward capped") << 600 << 400 << 240;
    // 60 / 120 * 3 = 1.5 lines, rounded up to 2, which is 32 pixels.
    QTest::newRow("half a notch rounds to two lines") << -60 << 0 << 32;
    QTest::newRow("forward at the top stays") << 120 << 0 << 0;
}

void ViewTest::wheelScrolls()
{
    QFETCH(int, delta);
    QFETCH(int, start);
    QFETCH(int, expected);
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    h.scrollTo(0, start);
    sendWheel(h.vp(), delta, Qt::NoModifier);
    QCOMPARE(h.view->GetScrollPosition(), QPoint(0, expected));
}

// A delta of 10 is a quarter of a line and rounds to nothing, but it is kept. The second one
// brings the sum to 20, half a line, which rounds up to one line of 16 pixels. Fine-grained wheels
// would otherwise not scroll at all.
void ViewTest::wheelSmallDeltasAddUp()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    sendWheel(h.vp(), -10, Qt::NoModifier);
    QCOMPARE(h.view->GetScrollPosition().y(), 0);
    sendWheel(h.vp(), -10, Qt::NoModifier);
    QCOMPARE(h.view->GetScrollPosition().y(), 16);
}

void ViewTest::wheelWithModifierOnlyRepaints_data()
{
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Ctrl") << int(Qt::ControlModifier);
    QTest::newRow("Shift") << int(Qt::ShiftModifier);
}

void ViewTest::wheelWithModifierOnlyRepaints()
{
    QFETCH(int, modifiers);
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.setZoom(2.0f);
    h.scrollTo(10, 100);
    // Paints left over from the zoom and the scrolling must be done before the counter is
    // installed, or they would be taken for the repaint under test.
    QApplication::processEvents();
    PaintCounter counter;
    h.vp()->installEventFilter(&counter);
    const float zoom = h.doc.ZoomFactor;
    sendWheel(h.vp(), -120, Qt::KeyboardModifiers(modifiers));
    QVERIFY(QTest::qWaitFor([&] { return counter.paints > 0; }, 2000));
    QCOMPARE(h.view->GetScrollPosition(), QPoint(10, 100));
    QCOMPARE(h.doc.ZoomFactor, zoom);
    const unsigned flags = modifiers == int(Qt::ControlModifier) ? CVelmoraView::MK_CONTROL : CVelmoraView::MK_SHIFT;
    // The direct call uses the handler's own flags instead of Qt's modifiers, and false reports
    // that nothing was scrolled.
    QVERIFY(!h.view->OnMouseWheel(flags, -120, QPoint(5, 5)));
}

void ViewTest::pressWithMoveToolEndsAnimation()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));
    QVERIFY(h.view->IsOutlineTimerActive());
    CCmdUI runBefore(ID_FILL_RUN);
    h.doc.OnUpdateCmdUI(runBefore);
    QVERIFY(runBefore.IsEnabled());
    const SourceRectangle before = h.doc.SourceRect;

    const QByteArray selection = maskBytes(*h.doc.SelectionMask);

    h.doc.ToolMode = 0;
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    QVERIFY(!h.view->IsOutlineTimerActive());
    // The press empties the polygon and takes the dash phase back to its start, so a later outline
    // does not begin in the middle of the pattern.
    QCOMPARE(h.doc.LassoCount, 0);
    QCOMPARE(h.view->outlinePhase, 0);
    // SourceRect is kept here. A click with one of the selection tools empties it, as
    // tooShortDragsBuildNothing shows.
    QVERIFY(sameRect(h.doc.SourceRect, before));
    // The polygon has ended, the selection has not: its mask stays, is
    // shown with moving ants along its edge, and can still be filled.
    QCOMPARE(maskBytes(*h.doc.SelectionMask), selection);
    QVERIFY(h.view->IsAntsTimerActive());
    CCmdUI run(ID_FILL_RUN);
    h.doc.OnUpdateCmdUI(run);
    QVERIFY(run.IsEnabled());
    // The tracker is still drawn: its top-left handle is black.
    const QImage shot = h.grab();
    // (52, 32) lies within the handle that begins at the tracker's top-left corner (50, 30).
    QCOMPARE(shot.pixel(52, 32) | 0xFF000000u, qRgb(0, 0, 0));
}

void ViewTest::cursors()
{
    Harness h;
    QVERIFY(h.open(patternImage(1000, 800)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));   // tracker (50, 30) to (190, 170)
    struct Case
    {
        const char* name;
        QPoint pos;
        Qt::KeyboardModifiers modifiers;
        Qt::CursorShape shape;
    };
    // The handles are six pixels wide and sit inside the tracker. (187, 167) is therefore in the
    // bottom-right one, which covers 184 to 189 and 164 to 169, and x 120 is the middle of the top
    // edge, (50 + 190) / 2. Without Shift the tracker does not affect the cursor.
    const Case cases[] = {
        {"Shift over the body", {120, 100}, Qt::ShiftModifier, Qt::SizeAllCursor},
        {"Shift over the bottom-right handle", {187, 167}, Qt::ShiftModifier, Qt::SizeFDiagCursor},
        {"Shift over the top handle", {120, 31}, Qt::ShiftModifier, Qt::SizeVerCursor},
        {"Shift away from the tracker", {400, 400}, Qt::ShiftModifier, Qt::ArrowCursor},
        {"no Shift over the body", {120, 100}, Qt::NoModifier, Qt::ArrowCursor},
    };
    for (const Case& c : cases)
    {
        sendHover(h.vp(), c.pos, c.modifiers);
        QVERIFY2(h.vp()->cursor().shape() == c.shape, c.name);
    }
    // Cross while a selection is dragged, whatever is under the pointer.
    h.doc.ToolMode = 1;
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    QTest::mouseMove(h.vp(), QPoint(310, 300));
    QCOMPARE(h.vp()->cursor().shape(), Qt::CrossCursor);
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(310, 300));
    // The lasso is still the chosen tool, but the cross belongs to the drag and must go once the
    // button is up.
    sendHover(h.vp(), QPoint(320, 300), Qt::NoModifier);
    QCOMPARE(h.vp()->cursor().shape(), Qt::ArrowCursor);
}

void ViewTest::doubleClickIsAPress()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(100, 80), QPoint(140, 120));
    QVERIFY(h.view->IsOutlineTimerActive());
    // The second press of a double click empties the polygon like any press.
    QTest::mouseDClick(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QCOMPARE(h.doc.LassoCount, 0);
    QVERIFY(!h.view->IsOutlineTimerActive());
    // Lets the button go again so that the test does not end in the middle of a press.
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
}

void ViewTest::leavingTheWindowFreesThePointer()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    h.doc.ToolMode = 1;
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QRect clip;
    // The press confines the pointer to the part of the viewport that shows the image, in global
    // coordinates.
    QVERIFY(GetClipCursor(&clip));
    QCOMPARE(clip.size(), QSize(300, 200));
    QCOMPARE(clip.topLeft(), h.vp()->mapToGlobal(QPoint(0, 0)));
    // The window loses the focus while the button is still down, so no release has come yet to
    // free the pointer. The view must do it here, or other windows could not be reached.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(h.view, &out);
    QVERIFY(!GetClipCursor(&clip));
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
}

// ---------------------------------------------------------------------------

void ViewTest::printDrawsTheScreenPicture()
{
    Harness h(QSize(900, 700), QSize(500, 400));
    QVERIFY(h.open(patternImage(300, 200)));
    // Set so that the comparison covers the tracker as well as the picture and the bands.
    h.doc.SourceRect = SourceRectangle{20, 30, 100, 80};
    const QImage shot = h.grab();
    QImage page(h.vp()->size(), QImage::Format_RGB32);
    // Red stands out where OnDraw leaves a pixel untouched, so the white bands have to come from
    // OnDraw and not from an already white page.
    page.fill(Qt::red);
    {
        // The painter must be finished before the page is read, hence the inner block.
        QPainter painter(&page);
        h.view->OnDraw(painter);
    }
    QCOMPARE(page, shot);

    // Output goes to a PDF in the harness's directory, so the test needs no real printer.
    QPrinter printer(QPrinter::ScreenResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString pdf = h.dir.filePath(QStringLiteral("view.pdf"));
    printer.setOutputFileName(pdf);
    QVERIFY(h.view->PrintView(printer, false));
    QFile file(pdf);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file signature and a minimum size only show that a document was written; what it looks
    // like is checked by the image comparison above.
    QVERIFY(file.read(5) == "%PDF-");
    QVERIFY(file.size() > 1000);
}

void ViewTest::printCommandsBelongToTheView()
{
    Harness h;
    // The casts give the list a single element type, which the loop needs to deduce it.
    for (int id : {int(ID_FILE_PRINT), int(ID_FILE_PRINT_DIRECT), int(ID_FILE_PRINT_PREVIEW)})
        QVERIFY(h.view->HasHandler(id));
    for (int id : {int(ID_FILL_RUN), int(ID_EDIT_UNDO), int(ID_FILE_OPEN)})
    {
        QVERIFY(!h.view->HasHandler(id));
        // False means that the view did not take the command, so it is left for another handler.
        QVERIFY(!h.view->OnCmdMsg(id));
    }
    CCmdUI print(ID_FILE_PRINT);
    // The view does not handle the update of its print command and leaves the state alone, so the
    // command stays enabled, here even without an image.
    QVERIFY(!h.view->OnUpdateCmdUI(print));
    QVERIFY(print.IsEnabled());
}

// The signal follows the release itself, whatever the release did: it comes after a finished
// selection, after a click with the move tool and after the right button.
void ViewTest::mouseReleasedAfterEveryRelease()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    QSignalSpy released(h.view, &CVelmoraView::mouseReleased);
    h.doc.ToolMode = 2;
    dragRectangle(h, QPoint(10, 10), QPoint(50, 50));
    QCOMPARE(released.count(), 1);
    h.doc.ToolMode = 0;
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QCOMPARE(released.count(), 2);
    QTest::mouseClick(h.vp(), Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
    QCOMPARE(released.count(), 3);
}

// Q_OBJECT stands in a .cpp file here, so the generated moc code has to be included at the end,
// after the class is complete.
QTEST_MAIN(ViewTest)
#include "ViewTest.moc"
