// One whole job through the view, as a user does it: open a real photograph,
// drag a lasso over part of it, Run, pan while the job works, wait for the
// end, then Undo, Redo and Save.
#include <atomic>
#include <memory>
#include <set>

#include <QDir>
#include <QFileInfo>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include "CommandIds.h"
#include "ViewTestSupport.h"

using namespace viewtest;

namespace
{
// Runs one fill job end to end through a view and checks the pixels it leaves. The picture and
// both masks are copied before the run, because later checks are made against those copies:
// outside the selection nothing may change, inside only colours found where the source mask is 0
// may appear. The progress bar writes its counts into a log shared with the test. The steps build
// on one another: Run needs the lasso, the pan needs the job still running, and Undo, Redo and
// Save are compared with the filled image.
struct ProgressLog
{
    // Atomic, so the bar may count on one thread while the test reads on another.
    std::atomic<int> steps{0};
    std::atomic<int> upper{0};
    std::atomic<int> bars{0};
};

class RecordingProgressBar : public IProgressBar
{
public:
    // Counting constructions shows how often the document asked the factory for a bar; one run
    // must ask once.
    explicit RecordingProgressBar(std::shared_ptr<ProgressLog> log) : m_log(std::move(log)) { ++m_log->bars; }
    void SetLabel(const char*) override {}
    void SetRange(int32_t, int32_t upper) override { m_log->upper.store(upper); }
    void SetStep(int32_t) override {}
    void StepIt() override { ++m_log->steps; }

private:
    // Shared ownership keeps the counts readable after the bar is destroyed.
    std::shared_ptr<ProgressLog> m_log;
};

QString findPhotograph()
{
    for (const QString& path : {QStringLiteral(VELMORA_PHOTOS_DIR "/cat.png"),
                                QStringLiteral(VELMORA_PHOTOS_DIR "/ladybird.png")})
        if (QFileInfo::exists(path))
            return path;
    // Fallback folder: entryList sorts by name by default, so the same files give the same
    // picture. A missing folder gives an empty list, and the test is then skipped.
    const QDir examples(QStringLiteral(VELMORA_EXAMPLES_DIR));
    const QStringList pictures = examples.entryList({QStringLiteral("*.png"), QStringLiteral("*.jpg")}, QDir::Files);
    return pictures.isEmpty() ? QString() : examples.filePath(pictures.front());
}

QImage rgb(const CBitmap& bitmap)
{
    // QImage calls images of different formats unequal, and for RGB32 it ignores the unused top
    // byte, so one common format compares colours alone.
    return bitmap.ToImage().convertToFormat(QImage::Format_RGB32);
}
} // namespace

class ViewJobTest : public QObject
{
    Q_OBJECT
private slots:
    void lassoRunUndoRedoSave();
};

void ViewJobTest::lassoRunUndoRedoSave()
{
    const QString photo = findPhotograph();
    if (photo.isEmpty())
        QSKIP("no photograph: neither the shared photos folder nor examples/ has one");

    Harness h(QSize(1000, 800), QSize(900, 700));
    auto log = std::make_shared<ProgressLog>();
    h.doc.SetProgressBarFactory([log] { return std::make_unique<RecordingProgressBar>(log); });
    QVERIFY(h.doc.OnOpenDocument(photo));
    const QImage original = rgb(*h.doc.CurrentImage());
    QVERIFY(original.width() >= 120 && original.height() >= 100);

    // Zoom 4 so the picture is larger than the frame and can be panned.
    h.setZoom(4.0f);
    h.doc.ToolMode = 1;
    // An octagon around image (60..100, 40..80), in client pixels at zoom 4.
    const QVector<QPoint> octagon = {{70, 40}, {90, 40}, {100, 50}, {100, 70}, {90, 80}, {70, 80}, {60, 70}, {60, 50}};
    // The press at (250, 150) is no vertex. The eight moves give eight, and the release adds the
    // closing one: 9.
    QVector<QPoint> drag = {QPoint(250, 150)};
    for (const QPoint& p : octagon)
        drag.append(p * 4);
    h.drag(drag);
    QCOMPARE(h.doc.LassoCount, octagon.size() + 1);
    const QImage selection = h.doc.SelectionMask->ToImage();
    const QImage sourceMask = h.doc.SourceMask->ToImage();
    QCOMPARE(int(selection.constScanLine(60)[80]), 255);
    QCOMPARE(int(selection.constScanLine(60)[50]), 0);

    QVERIFY(h.doc.OnCmdMsg(ID_FILL_RUN));
    QVERIFY(h.doc.IsJobRunning());
    // Run switches to tool 0, so the drag below pans; the lasso tool must be back when the job
    // ends.
    QCOMPARE(h.doc.ToolMode, 0);
    QSignalSpy finished(&h.doc, &CVelmoraDoc::fillJobFinished);

    // The interface stays usable: a pan works while the job runs (the
    // completion is queued, so the job cannot have ended before this).
    QTest::mousePress(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 300));
    QTest::mouseMove(h.vp(), QPoint(300, 250));
    QTest::mouseRelease(h.vp(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 250));
    QVERIFY(h.doc.IsJobRunning());
    // The pointer went 100 left and 50 up, so the scroll position grew by (100, 50).
    QCOMPARE(h.view->GetScrollPosition(), QPoint(100, 50));

    // The count is tested first because wait() reacts only to a new signal and would time out on
    // one already received.
    QVERIFY(finished.count() > 0 || finished.wait(120000));
    QVERIFY(!h.doc.IsJobRunning());
    QCOMPARE(h.doc.ToolMode, 1);
    QCOMPARE(log->bars.load(), 1);
    QVERIFY(log->steps.load() > 0);

    const QImage filled = rgb(*h.doc.CurrentImage());
    QCOMPARE(filled.size(), original.size());
    // A set of colours, not positions: a filled pixel passes if its colour occurs at some allowed
    // pixel.
    std::set<QRgb> allowedSources;
    for (int y = 0; y < original.height(); ++y)
        for (int x = 0; x < original.width(); ++x)
            if (sourceMask.constScanLine(y)[x] == 0)
                allowedSources.insert(original.pixel(x, y));
    int outsideChanged = 0;
    int inside = 0;
    int insideChanged = 0;
    int insideFromElsewhere = 0;
    for (int y = 0; y < original.height(); ++y)
        for (int x = 0; x < original.width(); ++x)
        {
            if (selection.constScanLine(y)[x] == 0)
            {
                outsideChanged += filled.pixel(x, y) != original.pixel(x, y);
                continue;
            }
            ++inside;
            insideChanged += filled.pixel(x, y) != original.pixel(x, y);
            insideFromElsewhere += allowedSources.count(filled.pixel(x, y)) == 0;
        }
    QCOMPARE(outsideChanged, 0);
    // The octagon covers about 1400 pixels: 40 x 40 less four corner triangles of 50.
    QVERIFY(inside > 1000);
    QVERIFY2(insideChanged * 4 >= inside, qPrintable(QStringLiteral("%1 of %2").arg(insideChanged).arg(inside)));
    // Every filled pixel took the colour of an allowed source pixel.
    QCOMPARE(insideFromElsewhere, 0);

    // The view shows the result: column trunc(100 / 4) = 25, row trunc(50 / 4) = 12 at the corner.
    const QImage shot = h.grab();
    for (const QPoint& image : {QPoint(80, 60), QPoint(70, 50), QPoint(95, 65)})
    {
        // Image (80, 60) lands on client (220, 192).
        const QPoint client((image.x() - 25) * 4, (image.y() - 12) * 4);
        QCOMPARE(shot.pixel(client) | 0xFF000000u, filled.pixel(image) | 0xFF000000u);
    }

    QVERIFY(h.doc.OnCmdMsg(ID_EDIT_UNDO));
    QCOMPARE(rgb(*h.doc.CurrentImage()), original);
    QVERIFY(h.doc.OnCmdMsg(ID_EDIT_REDO));
    QCOMPARE(rgb(*h.doc.CurrentImage()), filled);

    const QString saved = h.dir.filePath(QStringLiteral("filled.png"));
    QVERIFY(h.doc.OnSaveDocument(saved));
    // Preset to an error, so Ok proves that FromFile wrote it.
    Status status = Status::GenericError;
    const std::unique_ptr<CBitmap> reopened = CBitmap::FromFile(saved, &status);
    QVERIFY(reopened != nullptr);
    QCOMPARE(int(status), int(Status::Ok));
    QCOMPARE(rgb(*reopened), filled);
}

QTEST_MAIN(ViewJobTest)
#include "ViewJobTest.moc"
