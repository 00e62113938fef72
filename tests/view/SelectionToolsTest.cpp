// The selection tools driven through real mouse events: the brush at every
// zoom, adding and taking away with the keys and the mode buttons, the
// selection shown with its tint and ants, the brush's outline, the
// selection that lasts, and the same bytes as velmora-fill --mask.
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include "CommandIds.h"
#include "DocCommandRules.h"
#include "SelectionMasks.h"
#include "SelectionReference.h"
#include "ViewTestSupport.h"

using namespace viewtest;
using selectionref::coveredByStroke;
using selectionref::insideByRayCasting;
using selectionref::floodByQueue;

namespace
{
// The expected selection as a predicate on image pixels.
using Selected = std::function<bool(int x, int y)>;

// Compares the document's selection mask with the predicate everywhere, and
// the source mask with the rule: 0 inside the grown bounds where nothing is
// selected, 255 elsewhere.
void checkSelection(const CVelmoraDoc& doc, const Selected& selected)
{
    // The masks are read back as images with one byte per pixel. A failed check leaves only this
    // helper: QtTest records the failure, but the calling test runs on to its next statement.
    const QImage mask = doc.SelectionMask->ToImage();
    const QImage source = doc.SourceMask->ToImage();
    QRect bounds;
    int wrong = 0;
    QPoint firstWrong(-1, -1);
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            const bool expected = selected(x, y);
            // A default QRect is null, and uniting a null rectangle with another gives the other,
            // so the bounds grow from the first selected pixel without a special case.
            if (expected)
                bounds |= QRect(x, y, 1, 1);
            // A selected pixel must be exactly 255 and any other exactly 0. A half value such as
            // 128 is wrong either way: the first test catches it where selection is expected, the
            // second where it is not.
            if ((mask.constScanLine(y)[x] == 255) != expected || (mask.constScanLine(y)[x] != 0 && !expected)) {
                if (wrong++ == 0)
                    firstWrong = QPoint(x, y);
            }
        }
    QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 pixels wrong, the first at %2,%3")
                                        .arg(wrong).arg(firstWrong.x()).arg(firstWrong.y())));
    // With nothing selected there is no band to copy from: the source rectangle must be empty, and
    // a negative size counts as empty too. The source mask is not looked at in this case.
    if (bounds.isEmpty()) {
        QVERIFY(doc.SourceRect.Width <= 0 || doc.SourceRect.Height <= 0);
        return;
    }
    // The bounds grown by 50, the right and bottom edges held to the picture's.
    const int w = mask.width(), h = mask.height();
    // Left and top may go negative, while width and height are cut so that the far edges stay in
    // the picture. In a picture 200 wide, columns 180..199 give x = 130 and width min(120, 70) =
    // 70, ending at 200; columns 20..39 give x = -30 and width min(120, 230) = 120, ending at 90.
    const QRect grown(bounds.x() - 50, bounds.y() - 50, std::min(bounds.width() + 100, w - (bounds.x() - 50)),
                      std::min(bounds.height() + 100, h - (bounds.y() - 50)));
    QCOMPARE(QRect(doc.SourceRect.X, doc.SourceRect.Y, doc.SourceRect.Width, doc.SourceRect.Height), grown);
    // Counted rather than checked pixel by pixel, so a mismatch gives one failure with its total.
    // A selected pixel inside the grown bounds must read 255, the same as a pixel outside them.
    int wrongSource = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            wrongSource += source.constScanLine(y)[x] != ((grown.contains(x, y) && !selected(x, y)) ? 0 : 255);
    QCOMPARE(wrongSource, 0);
}

// The union of the brush along the drag's points, as the view maps them.
Selected strokeOf(const CVelmoraView& view, const QVector<QPoint>& points, int size)
{
    // The points are mapped when this is called, so call it while the view still has the zoom and
    // scroll position of the drag. The predicate keeps its own copy of the mapped points and the
    // size, so it stays valid after the zoom or the brush changes.
    std::vector<QPoint> pixels;
    for (const QPoint& p : points)
        pixels.push_back(view.MapClientToImage(p));
    return [pixels, size](int x, int y) {
        // The first point is paired with itself, so a stroke of a single point is one disc; every
        // later point is joined to the one before it. No points at all means nothing is covered.
        for (size_t i = 0; i < pixels.size(); ++i)
            if (coveredByStroke(pixels[i == 0 ? 0 : i - 1], pixels[i], size, x, y))
                return true;
        return false;
    };
}

// The corners in order around the rectangle, from two opposite ones: (20, 20) and (120, 100) give
// (20, 20), (120, 20), (120, 100), (20, 100). Any other order would cross itself and change what
// the ray casting calls inside.
std::vector<QPoint> rectPolygon(QPoint a, QPoint b)
{
    return {a, QPoint(b.x(), a.y()), b, QPoint(a.x(), b.y())};
}

// Reads the state of the run command through the document's own command update, the route a menu
// item or button would take, so the tests see what the user would be offered.
bool runEnabled(CVelmoraDoc& doc)
{
    CCmdUI run(ID_FILL_RUN);
    doc.OnUpdateCmdUI(run);
    return run.IsEnabled();
}

// The size goes in after the tool is confirmed. If the command is refused, the checks leave this
// helper early and the old size stays.
void chooseBrush(Harness& h, int size)
{
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_BRUSH));
    QCOMPARE(h.doc.ToolMode, DocRules::BrushTool);
    h.doc.SetBrushSize(size);
}

// Every pixel tells where it came from: red the column, green the row.
QImage positionImage(int width, int height)
{
    // Column and row must each fit into one colour byte, so the picture may be at most 256 pixels
    // wide and high; qRgb would wrap column 256 to red 0 and make it look like column 0.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x, y, 77));
    return image;
}

// Converted to RGB32 so that each pixel read back has alpha 0xFF. That is why the expected colours
// are combined with 0xFF000000 before they are compared.
QImage currentImage(const CVelmoraDoc& doc)
{
    return doc.CurrentImage()->ToImage().convertToFormat(QImage::Format_RGB32);
}

// Stands in for message boxes: it keeps the texts in the order shown, so a test can count them and
// look into their wording. The icon is ignored.
class RecordingSink : public IMessageSink
{
public:
    QStringList texts;
    void ShowMessage(const QString& text, Icon) override { texts << text; }
};

// True at once when no job runs, so it also serves after a job that has already ended. Otherwise
// it runs the event loop until the finished signal arrives, and gives false after 60 seconds
// without one.
bool waitForJob(CVelmoraDoc& doc)
{
    QSignalSpy finished(&doc, &CVelmoraDoc::fillJobFinished);
    return !doc.IsJobRunning() || finished.wait(60000);
}
} // namespace

// QtTest runs each private slot as a case, and one ending in _data first, to fill the table of
// rows for its partner. Every case builds its own Harness, so no document, view or selection
// carries over and the order of the cases does not matter.
class SelectionToolsTest : public QObject
{
    Q_OBJECT
private slots:
    void brushStrokeIsTheUnionOfDiscs_data();
    void brushStrokeIsTheUnionOfDiscs();
    void keysAddAndTakeAway();
    void modeButtonsAddAndTakeAway();
    void takingAwayEverythingDisablesRun();
    void paintingDuringAJobIsRefused();
    void tintAndAntsShowPiecesAndHoles();
    void brushOutlineFollowsThePointer();
    void wandClicksAddAndTakeAway();
    void selectionLastsAcrossUndo();
    void trackerMovesAPaintedSelectionsSource();
    void healingStrokeFillsOnlyTheGrownStroke_data();
    void healingStrokeFillsOnlyTheGrownStroke();
    void excludedPixelsAreNeverCopied();
    void excludingEverySourceSaysSoAndChangesNothing();
    void anotherResultReplacesTheLastFill();
    void backslashShowsThePictureAsOpened();
    void objectBoxFindsTheObject();
    void objectBoxOnAFlatPictureKeepsTheSelection();
    void plainLassoFillsAsVelmoraFillDoes();
    void sameBytesAsVelmoraFillWithTheSavedMask_data();
    void sameBytesAsVelmoraFillWithTheSavedMask();
};

// The points are client positions, not image pixels, so each row checks the view's mapping along
// with the brush.
void SelectionToolsTest::brushStrokeIsTheUnionOfDiscs_data()
{
    // The column names and types must match the QFETCH lines of the partner slot exactly, or the
    // fetch aborts the run.
    QTest::addColumn<float>("zoom");
    QTest::addColumn<int>("size");
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QVector<QPoint>>("points");
    // At zoom 16 many client positions share one image pixel: (300, 9) lies in pixel (18, 0), and
    // (301, 200) in pixel (18, 12). The brush covers a single pixel there.
    QTest::newRow("size 1 at zoom 16") << 16.0f << 1 << QSize(120, 90)
                                       << QVector<QPoint>{{5, 5}, {300, 9}, {301, 200}, {40, 400}};
    QTest::newRow("size 100 at zoom 1, fast and off the edge")
        << 1.0f << 100 << QSize(400, 300) << QVector<QPoint>{{20, 20}, {380, 250}, {399, 299}};
    // Two points far apart with nothing between them: the brush has to fill the whole way from (1,
    // 245) to (295, 2), not just a disc at each end.
    QTest::newRow("size 7 at zoom 2, one long jump") << 2.0f << 7 << QSize(300, 250)
                                                     << QVector<QPoint>{{3, 490}, {590, 4}};
    // Here one client pixel is eight image pixels, so (400, 300) is image (3200, 2400), and the
    // brush is wider than the stroke's steps.
    QTest::newRow("size 1000 at zoom 0.125") << 0.125f << 1000 << QSize(4000, 3000)
                                            << QVector<QPoint>{{10, 10}, {400, 300}};
}

void SelectionToolsTest::brushStrokeIsTheUnionOfDiscs()
{
    QFETCH(float, zoom);
    QFETCH(int, size);
    QFETCH(QSize, image);
    QFETCH(QVector<QPoint>, points);
    Harness h;
    QVERIFY(h.open(patternImage(image.width(), image.height())));
    h.setZoom(zoom);
    chooseBrush(h, size);
    h.drag(points);
    // Called before anything changes the zoom, since the expected stroke is mapped through the
    // view as it stands now.
    checkSelection(h.doc, strokeOf(*h.view, points, size));
    // A painted selection has no polygon. Its outline comes from the mask, which is why the ants'
    // timer must be running below.
    QCOMPARE(h.doc.LassoCount, 0);
    QVERIFY(runEnabled(h.doc));
    QVERIFY(h.view->IsAntsTimerActive());
}

void SelectionToolsTest::keysAddAndTakeAway()
{
    Harness h;
    QVERIFY(h.open(patternImage(300, 200)));
    const QPoint a(20, 20), b(120, 100), c(100, 60), d(200, 150);
    // For the rectangle (2) and the lasso (1) the drag's first point is not part of the shape: the
    // expected polygon starts at the second point. The client points are used directly as image
    // pixels, which holds only at zoom 1 without scrolling.
    h.doc.ToolMode = 2;
    h.drag({QPoint(0, 0), a, b});
    QVERIFY(h.doc.LassoCount > 2);   // a plain rectangle is the polygon it always was
    h.drag({QPoint(0, 0), c, d}, Qt::ControlModifier);
    QCOMPARE(h.doc.LassoCount, 0);   // combined: the mask's own edge is the outline now
    const std::vector<QPoint> first = rectPolygon(a, b), second = rectPolygon(c, d);
    // The rectangles overlap in 100..120 x 60..100; the union must leave those pixels selected,
    // not toggle them off.
    checkSelection(h.doc, [&](int x, int y) { return insideByRayCasting(first, x, y) || insideByRayCasting(second, x, y); });

    const QVector<QPoint> triangle = {{60, 10}, {160, 120}, {40, 130}};
    h.doc.ToolMode = 1;
    h.drag(QVector<QPoint>{QPoint(5, 5)} + triangle, Qt::AltModifier);
    const std::vector<QPoint> lasso(triangle.begin(), triangle.end());
    // The order matters: the lasso is taken from the union of both rectangles. The lambda holds
    // references to the polygons, so they must live as long as it is used.
    const Selected afterLasso = [&](int x, int y) {
        return (insideByRayCasting(first, x, y) || insideByRayCasting(second, x, y)) && !insideByRayCasting(lasso, x, y);
    };
    checkSelection(h.doc, afterLasso);

    // The brush adds with Ctrl and erases with Alt.
    chooseBrush(h, 9);
    const QVector<QPoint> dot = {{250, 40}};
    h.drag(dot, Qt::ControlModifier);
    const QVector<QPoint> erase = {{100, 130}, {190, 130}};
    h.drag(erase, Qt::AltModifier);
    // Both strokes are built after the drags, with the brush size and the zoom still unchanged.
    const Selected added = strokeOf(*h.view, dot, 9), erased = strokeOf(*h.view, erase, 9);
    // The erasing stroke comes last and so wins over everything added before it, including the
    // dot.
    checkSelection(h.doc, [&](int x, int y) { return (afterLasso(x, y) || added(x, y)) && !erased(x, y); });
    QVERIFY(runEnabled(h.doc));

    // A plain drag starts anew.
    h.doc.ToolMode = 2;
    h.drag({QPoint(0, 0), QPoint(10, 10), QPoint(30, 40)});
    // None of the earlier pieces may survive, so the predicate is this rectangle alone.
    const std::vector<QPoint> fresh = rectPolygon(QPoint(10, 10), QPoint(30, 40));
    checkSelection(h.doc, [&](int x, int y) { return insideByRayCasting(fresh, x, y); });
}

void SelectionToolsTest::modeButtonsAddAndTakeAway()
{
    Harness h;
    QVERIFY(h.open(patternImage(200, 160)));
    chooseBrush(h, 11);
    const QVector<QPoint> first = {{40, 40}}, second = {{120, 100}}, third = {{40, 40}, {120, 100}};
    h.drag(first);
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_ADD));
    QCOMPARE(h.doc.SelectionMode, 1);
    // The pressed look of the button comes from the same command update that enables it, so mode
    // and button are checked to agree.
    CCmdUI add(ID_SELECT_ADD);
    h.doc.OnUpdateCmdUI(add);
    QVERIFY(add.IsChecked());
    h.drag(second);   // no key: the button adds
    // The predicates are made while the brush is still 11 wide. They keep that size, so they can
    // be used again after it drops to 3.
    const Selected a = strokeOf(*h.view, first, 11), b = strokeOf(*h.view, second, 11);
    checkSelection(h.doc, [&](int x, int y) { return a(x, y) || b(x, y); });

    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_SUBTRACT));
    QCOMPARE(h.doc.SelectionMode, 2);
    // A thinner brush cuts a line through both discs of 11 and leaves their sides selected. A wide
    // one would remove them entirely and show less.
    h.doc.SetBrushSize(3);
    h.drag(third);   // the button erases
    const Selected line = strokeOf(*h.view, third, 3);
    checkSelection(h.doc, [&](int x, int y) { return (a(x, y) || b(x, y)) && !line(x, y); });

    // Pressed again, a mode gives way to a new selection.
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_SUBTRACT));
    // Mode 0 is the plain one: the next drag replaces the selection, so only the thin dot is left
    // of all the pieces above.
    QCOMPARE(h.doc.SelectionMode, 0);
    h.drag(second);
    checkSelection(h.doc, strokeOf(*h.view, second, 3));
}

void SelectionToolsTest::takingAwayEverythingDisablesRun()
{
    Harness h;
    QVERIFY(h.open(patternImage(200, 150)));
    chooseBrush(h, 25);
    h.drag({{50, 50}, {199, 149}});
    QVERIFY(runEnabled(h.doc));
    h.doc.ToolMode = 2;
    // (QTest takes the point (0, 0) for the widget's centre, so the edges are
    // left to the brush.)
    h.drag({QPoint(5, 5), QPoint(1, 1), QPoint(199, 149)}, Qt::AltModifier);
    // The far corner of a rectangle drag is not included: a drag to (199, 149) clears columns up
    // to 198 and rows up to 148. What the brush painted in column 199 and row 149 is still
    // selected.
    QVERIFY(h.doc.HasSelection());   // the last row and column
    QVERIFY(runEnabled(h.doc));
    chooseBrush(h, 3);
    // A walk around the picture's edge, back to its first point so that all four sides are
    // covered. The brush of 3 reaches over the edge, which takes away the column and row the
    // rectangle left.
    h.drag({{1, 149}, {199, 149}, {199, 1}, {1, 1}, {1, 149}}, Qt::AltModifier);
    // An emptied mask must act as no selection at all: no run, no ants, no source rectangle and no
    // overlay, even though it was emptied by editing and not by the command for it.
    QVERIFY(!h.doc.HasSelection());
    QVERIFY(!runEnabled(h.doc));
    QVERIFY(!h.view->IsAntsTimerActive());
    QVERIFY(h.doc.SourceRect.Width <= 0);
    QVERIFY(h.view->SelectionOverlay().isNull());
}

void SelectionToolsTest::paintingDuringAJobIsRefused()
{
    Harness h;
    QVERIFY(h.open(patternImage(160, 120)));
    chooseBrush(h, 9);
    h.drag({{40, 40}, {60, 50}});
    // The bytes are kept for two comparisons, once while the job is held back and once after it
    // has ended.
    const QByteArray before = maskBytes(*h.doc.SelectionMask);
    // The job waits until the test has tried to paint.
    std::atomic<bool> release{false};
    // Replaces the way the document starts its worker. The thread spins until the flag is set and
    // only then runs the job, so the job is surely still running while the test tries to paint,
    // however fast the fill is.
    h.doc.StartThread = [&release](std::function<void()> job) {
        return std::thread([job, &release] {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            job();
        });
    };
    // The spy is connected before the command, so it is in place whenever the job ends.
    QSignalSpy finished(&h.doc, &CVelmoraDoc::fillJobFinished);
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    QVERIFY(h.doc.IsJobRunning());
    h.drag({{100, 90}, {130, 100}}, Qt::ControlModifier);
    // Asked directly as well, past the mouse handling: the document itself must refuse and report
    // an empty area as changed.
    QVERIFY(h.doc.PaintSelection(QPoint(5, 5), QPoint(9, 9), false).isEmpty());
    // Either answer will do: the command is refused, or it is taken but the tool stays at 0 while
    // the job runs.
    QVERIFY(!h.doc.OnCmdMsg(ID_SELECT_BRUSH) || h.doc.ToolMode == 0);
    QCOMPARE(maskBytes(*h.doc.SelectionMask), before);
    release = true;
    QVERIFY(finished.wait(60000));
    // The brush chosen before the job has to be back once it has ended, and neither the refused
    // strokes nor the fill may have touched the selection.
    QCOMPARE(h.doc.ToolMode, DocRules::BrushTool);
    QCOMPARE(maskBytes(*h.doc.SelectionMask), before);
}

void SelectionToolsTest::tintAndAntsShowPiecesAndHoles()
{
    Harness h;
    QVERIFY(h.open(patternImage(200, 150)));
    h.setZoom(2.0f);
    h.doc.ToolMode = 2;
    // A frame: a rectangle with a rectangle taken out of it, and a second piece.
    h.drag({QPoint(0, 0), QPoint(20, 20), QPoint(220, 180)});            // image 10..110 x 10..90
    h.drag({QPoint(0, 0), QPoint(80, 80), QPoint(160, 120)}, Qt::AltModifier);   // hole 40..80 x 40..60
    h.drag({QPoint(0, 0), QPoint(300, 40), QPoint(340, 80)}, Qt::ControlModifier);   // piece 150..170 x 20..40
    const QImage overlay = h.view->SelectionOverlay();
    QVERIFY(!overlay.isNull());
    const QRgb tint = CVelmoraView::TintColour();
    // An ant is an opaque white or black pixel. The tint and the clear pixels (0) are neither, so
    // the three kinds of pixel cannot be confused.
    auto isAnt = [&](QPoint p) {
        const QRgb c = overlay.pixel(p);
        return c == qRgb(255, 255, 255) || c == qRgb(0, 0, 0);
    };
    // The overlay is in client pixels. At zoom 2, (50, 50) is image (25, 25) in the frame, and
    // (120, 100) is image (60, 50) in the hole.
    QCOMPARE(overlay.pixel(50, 50), tint);          // inside the frame
    QCOMPARE(overlay.pixel(120, 100), 0u);          // in the hole
    QCOMPARE(overlay.pixel(400, 250), 0u);          // outside
    QCOMPARE(overlay.pixel(320, 60), tint);         // inside the second piece
    // The ants run on the selected side of an edge. The frame covers client columns 20..219, so
    // they are at 20 and 219; the hole covers 80..159, so its ants are at 79 and 160, just outside
    // the hole.
    for (const QPoint& edge : {QPoint(20, 50), QPoint(219, 50), QPoint(50, 20), QPoint(50, 179),   // the outer edge
                               QPoint(79, 100), QPoint(160, 100), QPoint(120, 79), QPoint(120, 120),   // the hole's
                               QPoint(300, 60), QPoint(339, 60)})   // the second piece's
        QVERIFY2(isAnt(edge), qPrintable(QStringLiteral("%1,%2").arg(edge.x()).arg(edge.y())));
    // Both colours along an edge, and they move with the ticks.
    std::set<QRgb> along;
    // Eight neighbours along the top edge must hold both colours, so a dash has to be shorter than
    // eight client pixels.
    for (int x = 40; x < 48; ++x)
        along.insert(overlay.pixel(x, 20));
    QCOMPARE(int(along.size()), 2);
    // Waits for more than one timer period, so at least one tick is due before the overlay is
    // taken again.
    QTest::qWait(CVelmoraView::OutlineTimerPeriodMs + 150);
    const QImage later = h.view->SelectionOverlay();
    int moved = 0;
    for (int x = 40; x < 48; ++x)
        moved += later.pixel(x, 20) != overlay.pixel(x, 20);
    // One changed pixel among the eight is enough, because a shift by a single step leaves most of
    // a dash as it was.
    QVERIFY(moved > 0);

    // Without the tint the inside is clear and the ants stay.
    QVERIFY(h.view->OnCmdMsg(ID_VIEW_SELECTION_TINT));
    QVERIFY(!h.view->IsTintShown());
    const QImage plain = h.view->SelectionOverlay();
    QCOMPARE(plain.pixel(50, 50), 0u);
    QVERIFY(plain.pixel(20, 50) == qRgb(255, 255, 255) || plain.pixel(20, 50) == qRgb(0, 0, 0));
    // The screen shows it: the tint over the picture, then not.
    h.view->SetTintShown(true);
    const QImage shown = h.grab();
    h.view->SetTintShown(false);
    const QImage hidden = h.grab();
    QVERIFY(shown.pixel(50, 50) != hidden.pixel(50, 50));
    // With the tint off, the picture must come through unchanged: client (50, 50) at zoom 2 is
    // image pixel (25, 25).
    QCOMPARE(hidden.pixel(50, 50), patternPixel(25, 25) | 0xFF000000u);

    // A plain rectangle keeps its own dashed outline; the mask adds only the tint.
    h.view->SetTintShown(true);
    h.drag({QPoint(0, 0), QPoint(20, 20), QPoint(100, 100)});
    const QImage polygon = h.view->SelectionOverlay();
    // This pixel was an ant a moment ago. For a plain rectangle the overlay holds only tint there,
    // because the dashes are drawn into the outline image instead.
    QCOMPARE(polygon.pixel(20, 50), tint);
    // Called directly, so the check does not depend on when the outline's timer fires.
    h.view->DrawSelectionOutline();   // as the next tick does
    QVERIFY(qAlpha(h.view->OutlineImage().pixel(20, 50)) == 255);
    // Only one of the two timers may run: the ants' for an outline taken from the mask, the
    // outline's for a polygon.
    QVERIFY(!h.view->IsAntsTimerActive());
    QVERIFY(h.view->IsOutlineTimerActive());
}

void SelectionToolsTest::brushOutlineFollowsThePointer()
{
    Harness h;
    QVERIFY(h.open(patternImage(400, 300)));
    h.setZoom(4.0f);
    chooseBrush(h, 5);
    QTest::mouseMove(h.vp(), QPoint(101, 83));
    // Image pixel (25, 20); an odd brush is centred on its centre (25.5, 20.5),
    // at client (102, 82), radius 2.5 * 4 = 10, plus the rings' margin.
    QRect ring = h.view->BrushOutlineRect();
    // The centre is taken through QRectF because QRect::center works in whole pixels and would be
    // off by up to one for an even width.
    QCOMPARE(QRectF(ring).center(), QPointF(102, 82));
    // The diameter is 5 * 4 = 20 client pixels plus 3 on each side, which gives 26. One pixel
    // either way is left to rounding.
    QVERIFY2(std::abs(ring.width() - 26) <= 1, qPrintable(QString::number(ring.width())));
    // The size follows [ and ] (the document's commands behind them).
    QVERIFY(h.doc.OnCmdMsg(ID_BRUSH_LARGER));
    QCOMPARE(h.doc.BrushSize, 6);
    ring = h.view->BrushOutlineRect();
    // The same sum for size 6: 6 * 4 = 24, plus 6 for the margins, gives 30. The pointer has not
    // moved, so the outline must follow the size by itself.
    QVERIFY2(std::abs(ring.width() - 30) <= 1, qPrintable(QString::number(ring.width())));
    QCOMPARE(QRectF(ring).center(), QPointF(100, 80));   // an even brush sits on the pixel's corner
    // At zoom 0.125 a brush of 1000 is 125 client pixels across.
    h.setZoom(0.125f);
    h.doc.SetBrushSize(1000);
    QTest::mouseMove(h.vp(), QPoint(30, 20));
    ring = h.view->BrushOutlineRect();
    // 1000 * 0.125 = 125, plus the same 6 of margin. The margin is in client pixels and does not
    // shrink with the zoom.
    QVERIFY2(std::abs(ring.width() - 131) <= 1, qPrintable(QString::number(ring.width())));
    // Another tool, or the pointer gone, hides it.
    h.doc.OnCmdMsg(ID_SELECT_LASSO);
    // The pointer is moved by one pixel after the change of tool, and the outline must stay hidden
    // although the pointer is still over the view.
    QTest::mouseMove(h.vp(), QPoint(31, 20));
    QVERIFY(h.view->BrushOutlineRect().isEmpty());
}

void SelectionToolsTest::wandClicksAddAndTakeAway()
{
    // Two flat blocks and a speck on the patterned picture.
    QImage picture = patternImage(200, 150);
    // One loop draws both blocks: the white one at 20..79 x 20..59 and the dark one 90 to the
    // right and 60 down, at 110..169 x 80..119.
    for (int y = 20; y < 60; ++y)
        for (int x = 20; x < 80; ++x) {
            picture.setPixel(x, y, qRgb(250, 250, 250));
            picture.setPixel(x + 90, y + 60, qRgb(5, 5, 5));
        }
    picture.setPixel(150, 20, qRgb(0, 200, 0));
    Harness h;
    QVERIFY(h.open(picture));
    h.setZoom(2.0f);
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_WAND));
    h.doc.WandTolerance = 10;
    // The expected area comes from a separate flood fill over the source picture. Its tolerance of
    // 10 must be the same as WandTolerance above, and the 200 is the picture's width. Each
    // predicate keeps its own copy of the bytes.
    auto area = [&](QPoint seed) {
        const std::vector<uint8_t> bytes = floodByQueue(picture, seed, 10);
        return [bytes](int x, int y) { return bytes[size_t(y) * 200 + size_t(x)] != 0; };
    };
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 80));   // image (50, 40)
    const Selected white = area(QPoint(50, 40));
    checkSelection(h.doc, white);
    QVERIFY(runEnabled(h.doc));
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::ControlModifier, QPoint(300, 200));   // (150, 100)
    const Selected dark = area(QPoint(150, 100));
    checkSelection(h.doc, [&](int x, int y) { return white(x, y) || dark(x, y); });
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::ControlModifier, QPoint(301, 41));   // the speck (150, 20)
    // The speck must be a single pixel: its green is too far from the pattern around it for the
    // flood to spread.
    checkSelection(h.doc, [&](int x, int y) { return white(x, y) || dark(x, y) || (x == 150 && y == 20); });
    // Alt-clicking the white block takes away that block alone. The other two pieces do not touch
    // it and stay.
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::AltModifier, QPoint(100, 80));
    checkSelection(h.doc, [&](int x, int y) { return dark(x, y) || (x == 150 && y == 20); });
    // A plain click starts anew.
    QTest::mouseClick(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 80));
    checkSelection(h.doc, white);
}

void SelectionToolsTest::selectionLastsAcrossUndo()
{
    Harness h;
    QVERIFY(h.open(patternImage(120, 90)));
    chooseBrush(h, 9);
    h.drag({{30, 30}, {60, 40}});
    const QByteArray selection = maskBytes(*h.doc.SelectionMask);
    h.doc.FillSeed = 3;
    QSignalSpy finished(&h.doc, &CVelmoraDoc::fillJobFinished);
    // (45, 35) is halfway along the stroke, away from its edge, so tint and not an ant is expected
    // there.
    QCOMPARE(h.view->SelectionOverlay().pixel(45, 35), CVelmoraView::TintColour());
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    QVERIFY(finished.wait(60000));
    // The result shows clear, the ants still mark the selection...
    QImage overlay = h.view->SelectionOverlay();
    QCOMPARE(overlay.pixel(45, 35), 0u);
    // (30, 26) is 4 above the stroke's first point. With a brush of 9, radius 4.5, that is the
    // topmost row of the selection, where an ant must be.
    QVERIFY(overlay.pixel(30, 26) == qRgb(255, 255, 255) || overlay.pixel(30, 26) == qRgb(0, 0, 0));
    QVERIFY(h.view->IsAntsTimerActive());
    QVERIFY(h.doc.OnCmdMsg(ID_EDIT_UNDO));
    // Undo takes back the picture only. The mask must match byte for byte, so that the same area
    // can be filled again.
    QCOMPARE(maskBytes(*h.doc.SelectionMask), selection);
    QVERIFY(h.doc.HasSelection());
    QVERIFY(runEnabled(h.doc));
    QVERIFY(h.view->IsAntsTimerActive());
    // ...until the selection is edited again.
    h.drag({{100, 80}}, Qt::ControlModifier);
    // The added dot is far away at (100, 80), yet the tint returns over the old stroke too: an
    // edit brings it back for the whole selection.
    QCOMPARE(h.view->SelectionOverlay().pixel(45, 35), CVelmoraView::TintColour());
    // 全部取消選取 empties it.
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_NONE));
    QVERIFY(!h.doc.HasSelection());
    QVERIFY(!runEnabled(h.doc));
}

void SelectionToolsTest::trackerMovesAPaintedSelectionsSource()
{
    Harness h;
    QVERIFY(h.open(patternImage(400, 300)));
    chooseBrush(h, 21);
    const QVector<QPoint> dot = {{200, 150}};
    h.drag(dot);
    const Selected painted = strokeOf(*h.view, dot, 21);
    checkSelection(h.doc, painted);
    // The dot of 21 at (200, 150) covers columns 190..210, so the source rectangle is 140..260,
    // 121 wide.
    const SourceRectangle before = h.doc.SourceRect;
    // Shift-drag the tracker's body (140..261 across) 30 pixels to the right.
    QTimer::singleShot(0, [&] {
        // These events are queued before the press below, because the press does not return until
        // the tracker has seen the release. Sent after it, they would never arrive.
        QTest::mouseMove(h.vp(), QPoint(175, 120));
        QTest::mouseMove(h.vp(), QPoint(190, 120));
        QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(190, 120));
    });
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::ShiftModifier, QPoint(160, 120));
    // From 160 to 190 is 30 client pixels, which are 30 image pixels at zoom 1. The width must not
    // change, so this was a move and not a resize.
    QCOMPARE(h.doc.SourceRect.X, before.X + 30);
    QCOMPARE(h.doc.SourceRect.Width, before.Width);
    const QRect moved(h.doc.SourceRect.X, h.doc.SourceRect.Y, h.doc.SourceRect.Width, h.doc.SourceRect.Height);
    const QImage source = h.doc.SourceMask->ToImage();
    // The source mask must be made anew for the moved rectangle. The painted pixels keep their
    // place in the picture and stay out of the source, however the rectangle lies over them.
    int wrong = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            wrong += source.constScanLine(y)[x] != ((moved.contains(x, y) && !painted(x, y)) ? 0 : 255);
    QCOMPARE(wrong, 0);
}


void SelectionToolsTest::healingStrokeFillsOnlyTheGrownStroke_data()
{
    QTest::addColumn<QVector<QPoint>>("stroke");
    QTest::newRow("a stroke") << QVector<QPoint>{{60, 60}, {90, 66}, {130, 70}};
    QTest::newRow("a single click, a disc") << QVector<QPoint>{{100, 75}};
    // The brush of 9 around column 1 hangs over the left edge, so the stroke and the border around
    // it are cut by the picture.
    QTest::newRow("at the image edge") << QVector<QPoint>{{1, 10}, {1, 90}};
}

void SelectionToolsTest::healingStrokeFillsOnlyTheGrownStroke()
{
    QFETCH(QVector<QPoint>, stroke);
    Harness h;
    const QImage original = patternImage(200, 150);
    QVERIFY(h.open(original));
    // A selection elsewhere stays as it is.
    h.doc.ToolMode = 2;
    h.drag({QPoint(5, 5), QPoint(150, 100), QPoint(180, 130)});
    // Kept to show that healing works from a mask of its own and leaves the user's selection
    // alone.
    const QByteArray selection = maskBytes(*h.doc.SelectionMask);
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_HEAL));
    QCOMPARE(h.doc.ToolMode, DocRules::HealTool);
    h.doc.SetBrushSize(9);
    h.doc.FillSeed = 5;
    QSignalSpy started(&h.doc, &CVelmoraDoc::fillJobStarted);
    h.drag(stroke);
    // Letting go of the mouse is all it takes: the drag starts exactly one fill, and no run
    // command is given.
    QCOMPARE(started.count(), 1);
    QVERIFY(waitForJob(h.doc));
    // Index and top are both 1: the whole stroke is a single step, not one for each part of the
    // drag.
    QCOMPARE(h.doc.historyIndex, 1u);
    QCOMPARE(h.doc.historyTop, 1u);
    QCOMPARE(maskBytes(*h.doc.SelectionMask), selection);
    QCOMPARE(h.doc.ToolMode, DocRules::HealTool);

    // Changed pixels lie within 2 of the stroke.
    const Selected painted = strokeOf(*h.view, stroke, 9);
    const QImage result = currentImage(h.doc);
    int changed = 0, outside = 0;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x) {
            // Only changed pixels are checked for their place. The opaque alpha is added because
            // the picture's pixels may come without it.
            if (result.pixel(x, y) == (original.pixel(x, y) | 0xFF000000u))
                continue;
            ++changed;
            bool near = false;
            // Looks for a stroke pixel within a distance of 2: offset (1, 1) has 1 + 1 = 2 <= 4
            // and counts, (2, 1) has 4 + 1 = 5 and does not. Offsets that leave the picture are
            // passed over.
            for (int dy = -2; dy <= 2 && !near; ++dy)
                for (int dx = -2; dx <= 2 && !near; ++dx)
                    near = dx * dx + dy * dy <= 4 && x + dx >= 0 && y + dy >= 0 && x + dx < 200 && y + dy < 150
                        && painted(x + dx, y + dy);
            outside += !near;
        }
    // Guards the check after it, which would also pass if the fill had changed nothing.
    QVERIFY(changed > 20);
    QCOMPARE(outside, 0);
    // Every stroke pixel was filled (the pattern never repeats nearby).
    int kept = 0;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            kept += painted(x, y) && result.pixel(x, y) == (original.pixel(x, y) | 0xFF000000u);
    // A few filled pixels may happen to get their old colour, so fewer than a tenth is allowed:
    // with 200 changed pixels, up to 19 may be unchanged.
    QVERIFY2(kept * 10 < changed, qPrintable(QStringLiteral("%1 of the stroke unchanged").arg(kept)));
    // One Undo step back to the picture.
    QVERIFY(h.doc.OnCmdMsg(ID_EDIT_UNDO));
    QCOMPARE(currentImage(h.doc), original.convertToFormat(QImage::Format_RGB32));
    // The stroke's mask is cleared for the next one.
    QVERIFY(!maskBytes(*h.doc.HealMask).contains(char(255)));
    // Stopped as 運行 is (Esc): no state, the picture as it was.
    h.drag(stroke);
    QVERIFY(h.doc.IsJobRunning());
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_CANCEL));
    // Cancelling has finished by the time the command returns, so no wait is needed. The index is
    // 0 because of the Undo above, and the stopped fill must not add a step.
    QVERIFY(!h.doc.IsJobRunning());
    QCOMPARE(h.doc.historyIndex, 0u);
    QCOMPARE(currentImage(h.doc), original.convertToFormat(QImage::Format_RGB32));
}

void SelectionToolsTest::excludedPixelsAreNeverCopied()
{
    Harness h;
    const QImage original = positionImage(200, 150);
    QVERIFY(h.open(original));
    h.doc.ToolMode = 2;
    h.drag({QPoint(5, 5), QPoint(80, 60), QPoint(120, 90)});   // the band: (30..170) x (10..140)
    // Most of the band's left and top excluded with the no-sampling brush.
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_EXCLUDE));
    h.doc.SetBrushSize(40);
    // Down the left side, across, up again and along the top. With a brush of 40 this takes in
    // columns 0..80 or so and the upper rows, and leaves part of the right and bottom of the band
    // to copy from.
    const QVector<QPoint> stroke = {{20, 20}, {20, 140}, {60, 140}, {60, 20}, {180, 20}};
    h.drag(stroke);
    const Selected excluded = strokeOf(*h.view, stroke, 40);
    QVERIFY(h.doc.HasExclusion());
    const QImage overlay = h.view->SelectionOverlay();
    // Client (20, 100) is on the first leg of the stroke and outside the selection, so only the
    // exclusion's own tint can be there.
    QCOMPARE(overlay.pixel(20, 100), CVelmoraView::ExclusionTintColour());
    h.doc.FillSeed = 9;
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    QVERIFY(waitForJob(h.doc));
    const QImage result = currentImage(h.doc);
    int filled = 0, fromExcluded = 0, fromSelection = 0;
    for (int y = 60; y < 90; ++y)
        for (int x = 80; x < 120; ++x) {
            const QRgb c = result.pixel(x, y);
            // The fill copies whole pixels, so the colour of a filled pixel names the place it was
            // taken from: red 150 and green 40 mean column 150, row 40.
            const int sx = qRed(c), sy = qGreen(c);
            ++filled;
            fromExcluded += excluded(sx, sy);
            // A pixel that still names a place inside the selection was either not filled or
            // copied from the area being replaced. Both count as wrong.
            fromSelection += sx >= 80 && sx < 120 && sy >= 60 && sy < 90;
        }
    QCOMPARE(filled, 40 * 30);
    QCOMPARE(fromExcluded, 0);
    QCOMPARE(fromSelection, 0);
    // Alt erases the exclusion.
    h.doc.SetBrushSize(400);
    // One dot in the middle clears everything: its radius of 200 is more than the 125 from (100,
    // 75) to the farthest corner.
    h.drag({{100, 75}}, Qt::AltModifier);
    QVERIFY(!h.doc.HasExclusion());
}

void SelectionToolsTest::excludingEverySourceSaysSoAndChangesNothing()
{
    Harness h;
    RecordingSink sink;
    h.doc.SetMessageSink(&sink);
    QVERIFY(h.open(patternImage(160, 120)));
    h.doc.ToolMode = 2;
    h.drag({QPoint(5, 5), QPoint(60, 40), QPoint(90, 70)});
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_EXCLUDE));
    h.doc.SetBrushSize(1000);
    // A brush of 1000 reaches 500 pixels each way and covers the whole 160 x 120 picture, so the
    // band has no pixel left to copy from.
    h.drag({{80, 60}});
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    // The command itself counts as handled, but no job may start. The refusal is shown as a single
    // message about sampling.
    QVERIFY(!h.doc.IsJobRunning());
    QCOMPARE(sink.texts.size(), 1);
    QVERIFY(sink.texts[0].contains(QStringLiteral("取樣")));
    // A refused fill leaves no step to undo and does not mark the picture as changed.
    QCOMPARE(h.doc.historyIndex, 0u);
    QVERIFY(!h.doc.IsModified());
}

void SelectionToolsTest::anotherResultReplacesTheLastFill()
{
    Harness h;
    const QImage original = patternImage(160, 120);
    QVERIFY(h.open(original));
    CCmdUI retry(ID_FILL_RETRY);
    h.doc.OnUpdateCmdUI(retry);
    QVERIFY(!retry.IsEnabled());   // no fill yet
    chooseBrush(h, 15);
    h.drag({{50, 50}, {90, 60}});
    h.doc.FillSeed = 21;
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_STRUCTURE));
    QVERIFY(waitForJob(h.doc));
    const QImage first = currentImage(h.doc);
    // The selection changes afterwards; another result keeps the first try's.
    h.drag({{130, 100}}, Qt::ControlModifier);
    CCmdUI again(ID_FILL_RETRY);
    h.doc.OnUpdateCmdUI(again);
    QVERIFY(again.IsEnabled());
    // No new selection or seed is given here. The command has to remember the area of the first
    // try, without the dot added since, and still come out with different pixels.
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RETRY));
    QVERIFY(waitForJob(h.doc));
    const QImage second = currentImage(h.doc);
    // The second result takes the place of the first in the history. Were it added as a step of
    // its own, both numbers would be 2 and one Undo would only bring back the first try.
    QCOMPARE(h.doc.historyIndex, 1u);
    QCOMPARE(h.doc.historyTop, 1u);
    QVERIFY(second != first);
    // Only the first try's pixels differ: nothing near (130, 100) was filled.
    for (int y = 90; y < 110; ++y)
        for (int x = 120; x < 140; ++x)
            QCOMPARE(second.pixel(x, y), original.pixel(x, y) | 0xFF000000u);
    // Undo goes back to before the first try.
    QVERIFY(h.doc.OnCmdMsg(ID_EDIT_UNDO));
    QCOMPARE(currentImage(h.doc), original.convertToFormat(QImage::Format_RGB32));
    CCmdUI afterUndo(ID_FILL_RETRY);
    h.doc.OnUpdateCmdUI(afterUndo);
    // After Undo the current picture is no longer a fill's result, so there is nothing to replace.
    QVERIFY(!afterUndo.IsEnabled());
    // Stopped at once, another result gives the first try back.
    QVERIFY(h.doc.OnCmdMsg(ID_EDIT_REDO));
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RETRY));
    QVERIFY(h.doc.IsJobRunning());
    QVERIFY(h.doc.CancelRun());
    // The result that was showing when the command was given must come back, with its step still
    // in the history. A cancelled retry must not cost the user that result.
    QCOMPARE(currentImage(h.doc), second);
    QCOMPARE(h.doc.historyTop, 1u);
}

void SelectionToolsTest::backslashShowsThePictureAsOpened()
{
    Harness h;
    const QImage original = patternImage(160, 120);
    QVERIFY(h.open(original));
    chooseBrush(h, 21);
    h.drag({{40, 40}});
    h.view->SetTintShown(false);
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    QVERIFY(waitForJob(h.doc));
    // (40, 40) is the centre of the dot, far from the ants on its edge. With the tint off, the
    // screen shows the plain picture there.
    const QRgb filled = currentImage(h.doc).pixel(40, 40);
    QVERIFY(filled != (original.pixel(40, 40) | 0xFF000000u));
    QCOMPARE(h.grab().pixel(40, 40), filled);
    QSignalSpy shown(h.view, &CVelmoraView::originalShown);
    h.view->setFocus();
    // Press and release are sent apart, so the view can be looked at while the key is held down.
    QTest::keyPress(h.view, Qt::Key_Backslash);
    QVERIFY(h.view->IsShowingOriginal());
    QCOMPARE(h.grab().pixel(40, 40), original.pixel(40, 40) | 0xFF000000u);
    QTest::keyRelease(h.view, Qt::Key_Backslash);
    QVERIFY(!h.view->IsShowingOriginal());
    QCOMPARE(h.grab().pixel(40, 40), filled);
    // One signal for the press and one for the release.
    QCOMPARE(shown.count(), 2);
}

namespace
{
// A red ellipse on a noisy green-grey checked ground.
QImage objectScene(int width, int height, QPoint centre, int rx, int ry)
{
    QImage picture(width, height, QImage::Format_RGB32);
    // A fixed start value and arithmetic that wraps at 32 bits give the same noise on every run
    // and machine.
    uint32_t h = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            h = h * 1103515245u + 12345u;
            // The noise is 0..14, taken from the upper bits, since the low bits of such a
            // generator repeat after a short period.
            const int noise = int((h >> 16) % 15);
            const bool check = ((x / 8) + (y / 8)) % 2 == 0;
            // The distance from the centre is scaled by the two radii, so a value up to 1 is
            // inside the ellipse. Green is what parts the two most: 30..44 in the object, 130..144
            // on the ground.
            const double dx = double(x - centre.x()) / rx, dy = double(y - centre.y()) / ry;
            picture.setPixel(x, y, dx * dx + dy * dy <= 1.0 ? qRgb(210 + noise, 30 + noise, 25)
                                                            : qRgb(check ? 90 + noise : 120 + noise, 130 + noise, 95));
        }
    return picture;
}

double intersectionOverUnion(const CVelmoraDoc& doc, const Selected& truth)
{
    // The shared area divided by the area covered by either: 90 shared pixels out of 100 covered
    // give 0.9. It falls both when too much and when too little is selected.
    const QImage mask = doc.SelectionMask->ToImage();
    long both = 0, either = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            const bool a = mask.constScanLine(y)[x] != 0, b = truth(x, y);
            both += a && b;
            either += a || b;
        }
    // Two empty areas give 0 and not a division by zero, so finding nothing cannot pass as a
    // match.
    return either == 0 ? 0.0 : double(both) / double(either);
}
} // namespace

void SelectionToolsTest::objectBoxFindsTheObject()
{
    Harness h;
    const QPoint centre(150, 110);
    QVERIFY(h.open(objectScene(300, 220, centre, 60, 40)));
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_OBJECT));
    // The truth, grown by the 3 pixels the box adds for the halo.
    const Selected truth = [&](int x, int y) {
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                // Keeps to a round neighbourhood of radius 3: offset (2, 2) gives 8 and is in, (3,
                // 1) gives 10 and is out.
                if (dx * dx + dy * dy > 9)
                    continue;
                const double ex = double(x + dx - centre.x()) / 60, ey = double(y + dy - centre.y()) / 40;
                if (ex * ex + ey * ey <= 1.0)
                    return true;
            }
        return false;
    };
    // The ellipse spans 90..210 x 70..150, so the box from (80, 62) to (225, 160) holds all of it
    // with some ground on every side.
    h.drag({QPoint(75, 60), QPoint(80, 62), QPoint(225, 160)});
    QCOMPARE(h.doc.LassoCount, 0);
    QVERIFY(h.doc.HasSelection());
    const double iou = intersectionOverUnion(h.doc, truth);
    // The edge is found, not given, so nine tenths of agreement is asked for and not an exact
    // match.
    QVERIFY2(iou >= 0.9, qPrintable(QString::number(iou)));
    QVERIFY(runEnabled(h.doc));

    // A Ctrl stroke of sure object inside the box's neighbourhood adds what
    // it covers; an Alt stroke of sure background takes it away again.
    h.doc.SetBrushSize(9);
    // This place is inside the box but outside the ellipse: at (100, 70) the sum is 0.69 + 1 =
    // 1.69. The selection there can only come from the stroke itself.
    const QVector<QPoint> stroke = {{95, 70}, {105, 70}};
    h.drag(stroke, Qt::ControlModifier);
    QCOMPARE(maskAt(*h.doc.SelectionMask, 100, 70), 255);
    h.drag(stroke, Qt::AltModifier);
    QCOMPARE(maskAt(*h.doc.SelectionMask, 100, 70), 0);
    // The strokes were small and cancelled each other, so the object must still be matched as well
    // as before.
    QVERIFY(intersectionOverUnion(h.doc, truth) >= 0.9);
    QVERIFY(!maskBytes(*h.doc.HealMask).contains(char(255)));   // the strokes' marks are gone
    // A second box with Ctrl adds its object to the first.
    const QByteArray first = maskBytes(*h.doc.SelectionMask);
    h.drag({QPoint(2, 2), QPoint(3, 3), QPoint(40, 40)}, Qt::ControlModifier);
    const QByteArray both = maskBytes(*h.doc.SelectionMask);
    // Asks only that no pixel of the first selection is lost, whatever the second box finds in its
    // corner of the picture.
    for (int i = 0; i < first.size(); ++i)
        QVERIFY(first[i] == 0 || both[i] != 0);
}

void SelectionToolsTest::objectBoxOnAFlatPictureKeepsTheSelection()
{
    Harness h;
    RecordingSink sink;
    h.doc.SetMessageSink(&sink);
    QImage flat(200, 150, QImage::Format_RGB32);
    flat.fill(qRgb(120, 120, 120));
    QVERIFY(h.open(flat));
    chooseBrush(h, 11);
    h.drag({{30, 30}});
    // One painted dot is kept for comparison, since an empty selection could not show whether the
    // tool had wiped something.
    const QByteArray before = maskBytes(*h.doc.SelectionMask);
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_OBJECT));
    h.drag({QPoint(50, 40), QPoint(55, 45), QPoint(150, 120)});
    // One colour everywhere leaves nothing to tell object from ground, so the tool says so once
    // and must not touch the mask.
    QCOMPARE(sink.texts.size(), 1);
    QCOMPARE(maskBytes(*h.doc.SelectionMask), before);
    QVERIFY(h.doc.HasSelection());
    // A box past the picture's edges is cut to them; it finds nothing here either.
    h.drag({QPoint(100, 100), QPoint(101, 101), QPoint(199, 149)});
    QCOMPARE(maskBytes(*h.doc.SelectionMask), before);
}

void SelectionToolsTest::plainLassoFillsAsVelmoraFillDoes()
{
    // A plain lasso drag is the polygon it always was: its fill has the bytes
    // of velmora-fill's with the same points and seed.
    Harness h;
    // The picture is opened under a known file name so that the command line program can read the
    // very same file.
    QVERIFY(h.open(patternImage(160, 120), QStringLiteral("photo.png")));
    h.doc.ToolMode = 1;
    const QVector<QPoint> points = {{50, 30}, {95, 35}, {110, 70}, {80, 95}, {45, 75}};
    h.drag(QVector<QPoint>{QPoint(40, 40)} + points);
    // Five dragged points give a count of 6. The count is above 0, so this selection is still a
    // polygon and not just a mask.
    QCOMPARE(h.doc.LassoCount, points.size() + 1);
    // The seed must be the same as the one passed to the program below, or the two fills would
    // choose different pixels.
    h.doc.FillSeed = 17;
    QSignalSpy finished(&h.doc, &CVelmoraDoc::fillJobFinished);
    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    QVERIFY(finished.wait(60000));
    const QString programResult = h.dir.filePath(QStringLiteral("program.png"));
    QVERIFY(h.doc.DoSave(programResult));
    QStringList vertices;
    for (const QPoint& p : points)
        vertices << QStringLiteral("%1,%2").arg(p.x()).arg(p.y());
    const QString cliResult = h.dir.filePath(QStringLiteral("cli.png"));
    // The arguments go over as a list without a shell, so the blanks between the vertices stay
    // inside one argument.
    QProcess fill;
    fill.start(QStringLiteral(VELMORA_FILL_PROGRAM),
               {h.dir.filePath(QStringLiteral("photo.png")), QStringLiteral("-o"), cliResult, QStringLiteral("--lasso"),
                vertices.join(QLatin1Char(' ')), QStringLiteral("--seed"), QStringLiteral("17")});
    // Also false when the program cannot be started at all, so a missing executable ends the test
    // here.
    QVERIFY(fill.waitForFinished(60000));
    QVERIFY2(fill.exitCode() == 0, fill.readAllStandardError().constData());
    // The decoded pixels are compared in one common format, so a difference in how the two files
    // are compressed does not matter.
    QVERIFY(QImage(programResult).convertToFormat(QImage::Format_RGB32)
            == QImage(cliResult).convertToFormat(QImage::Format_RGB32));
}

void SelectionToolsTest::sameBytesAsVelmoraFillWithTheSavedMask_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("method");
    // Each command of the document is paired with the method name that must give the same pixels
    // in the command line program.
    QTest::newRow("運行") << int(ID_FILL_RUN) << QStringLiteral("exact");
    QTest::newRow("結構填補") << int(ID_FILL_STRUCTURE) << QStringLiteral("structure");
}

void SelectionToolsTest::sameBytesAsVelmoraFillWithTheSavedMask()
{
    QFETCH(int, command);
    QFETCH(QString, method);
    Harness h;
    QVERIFY(h.open(patternImage(160, 120), QStringLiteral("photo.png")));
    // A selection no polygon could give: a brush stroke, a rectangle added.
    chooseBrush(h, 7);
    h.drag({{30, 30}, {70, 55}});
    h.doc.ToolMode = 2;
    h.drag({QPoint(0, 0), QPoint(100, 70), QPoint(120, 95)}, Qt::ControlModifier);
    const QString maskPath = h.dir.filePath(QStringLiteral("selection.png"));
    QVERIFY(h.doc.SaveSelection(maskPath));
    // Read back from the file, so the size is checked on what the other program will really load.
    const QImage saved(maskPath);
    QCOMPARE(saved.size(), QSize(160, 120));
    // Part of the band the fill may not take from, the same for velmora-fill --exclude.
    QVERIFY(h.doc.OnCmdMsg(ID_SELECT_EXCLUDE));
    h.doc.SetBrushSize(12);
    h.drag({{10, 20}, {10, 100}});
    const QString excludePath = h.dir.filePath(QStringLiteral("exclude.png"));
    // Written as plain 8-bit grey, one value per pixel, the form in which the mask is handed to
    // the program.
    QVERIFY(h.doc.ExclusionMask->ToImage().convertToFormat(QImage::Format_Grayscale8).save(excludePath));

    h.doc.FillSeed = 11;
    QSignalSpy finished(&h.doc, &CVelmoraDoc::fillJobFinished);
    QVERIFY(h.doc.OnCmdMsg(command));
    QVERIFY(finished.wait(60000));
    const QString programResult = h.dir.filePath(QStringLiteral("program.png"));
    QVERIFY(h.doc.DoSave(programResult));

    const QString cliResult = h.dir.filePath(QStringLiteral("cli.png"));
    QProcess fill;
    fill.start(QStringLiteral(VELMORA_FILL_PROGRAM),
               {h.dir.filePath(QStringLiteral("photo.png")), QStringLiteral("-o"), cliResult, QStringLiteral("--mask"),
                maskPath, QStringLiteral("--exclude"), excludePath, QStringLiteral("--seed"), QStringLiteral("11"),
                QStringLiteral("--method"), method});
    QVERIFY(fill.waitForFinished(60000));
    QVERIFY2(fill.exitCode() == 0, fill.readAllStandardError().constData());
    const QImage a = QImage(programResult).convertToFormat(QImage::Format_RGB32);
    const QImage b = QImage(cliResult).convertToFormat(QImage::Format_RGB32);
    // The sizes are compared first, so that a wrong size is reported as such and not only as
    // pictures that differ.
    QCOMPARE(a.size(), b.size());
    QVERIFY(a == b);
    // Two fills that both did nothing would also be equal, so the result must differ from the
    // picture that was opened.
    QVERIFY(a != patternImage(160, 120).convertToFormat(QImage::Format_RGB32));
}

// Supplies main with an application object and runs the slots. The moc file is included after it
// because a Q_OBJECT class defined in a source file needs its generated code in the same unit,
// after the class.
QTEST_MAIN(SelectionToolsTest)
#include "SelectionToolsTest.moc"
